// The cookie engine of a handle (RFC 6265 storage model): parses Set-Cookie,
// picks the cookies a request carries, reads cookie files and writes the jar.
#pragma once

#include <zarn/zarn.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/caches.h"

namespace zarn::cookie {

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;     // lower case, no leading dot
  std::string path;
  bool host_only = true;  // sent to `domain` only, not its subdomains
  bool secure = false;
  bool http_only = false;
  int64_t expires = 0;    // seconds since 1970; 0 for a session cookie
  uint64_t created = 0;   // order of creation, kept across replacement
};

class CookieStore : public CacheSlot {
 public:
  // Bounds in the manner of browsers: a cookie's name and value together,
  // cookies per domain and in all, and the Cookie header of one request.
  static constexpr size_t kMaxCookieBytes = 4096;
  static constexpr size_t kMaxCookiesPerDomain = 150;
  static constexpr size_t kMaxCookies = 3000;
  static constexpr size_t kMaxCookieHeaderBytes = 8190;

  // Applies one Set-Cookie value received from `host` for a request to
  // `request_path`. Returns false when the cookie was refused.
  bool set_from_header(std::string_view header_value, std::string_view host,
                       std::string_view request_path, int64_t now);
  // The Cookie header value for a request ("" when none match).
  std::string header_for(std::string_view host, std::string_view path, bool secure,
                         int64_t now) const;
  // Reads a cookie file in the Netscape format, or a file of Set-Cookie
  // header lines; "-" reads standard input. A missing file is not an error:
  // the engine is simply on with no cookies.
  ZARNcode load(const std::string& file_name, std::string& error);
  // Writes every unexpired cookie in the Netscape format; "-" is standard
  // output. The jar is replaced atomically: written to a temporary file
  // beside it and renamed.
  ZARNcode save(const std::string& file_name, int64_t now, std::string& error) const;
  // Drops session cookies (those loaded from files, before a new session).
  void drop_session_cookies();
  // One line of a cookie file: "Set-Cookie: ..." or the Netscape format.
  // Returns false when nothing was stored.
  bool take_line(std::string_view line, int64_t now);
  // Forgets every cookie.
  void clear();
  // Writes the jar named by ZARNOPT_COOKIEJAR, if any; a failure is
  // printed on the handle's error stream.
  void on_handle_close(Transfer& t) override;

  const std::vector<Cookie>& cookies() const { return cookies_; }
  // Cookie files already read into this store; each is read once per handle.
  std::set<std::string> loaded_files;

 private:
  void store(Cookie cookie, bool expired_on_arrival);
  void enforce_limits(const std::string& domain);
  static ZARNcode write_jar_file(const std::string& file_name, const std::string& text,
                                 std::string& error);
  bool parse_netscape_line(std::string_view line);
  std::vector<Cookie> cookies_;
  uint64_t next_created_ = 1;
};

// One cookie as a line of a Netscape cookie file (no line end).
std::string netscape_line(const Cookie& cookie);

// RFC 6265 helpers, exposed for tests.
bool domain_matches(std::string_view host, std::string_view domain);
bool path_matches(std::string_view request_path, std::string_view cookie_path);
std::string default_cookie_path(std::string_view request_path);

}  // namespace zarn::cookie
