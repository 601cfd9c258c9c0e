#include "cookie/cookies.h"

#include <arpa/inet.h>
#include <libpsl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "core/transfer.h"
#include "cookie/cookie_date.h"
#include "util/dates.h"
#include "util/lazy_library.h"
#include "util/read_file.h"
#include "util/strings.h"

namespace zarn::cookie {

namespace {

constexpr size_t kMaxCookieLine = 8192;
constexpr size_t kMaxCookieFile = 64 << 20;

bool is_ip_address(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// libpsl is loaded the first time a cookie names a domain.
struct PslApi {
  decltype(&::psl_builtin) builtin = nullptr;
  decltype(&::psl_is_public_suffix2) is_public_suffix2 = nullptr;
  bool loaded = false;
};

const PslApi& psl() {
  static std::once_flag once;
  static PslApi api;
  std::call_once(once, [] {
    LazyLibrary lib("libpsl.so.5");
    api.loaded = lib.open() && lib.bind("psl_builtin", api.builtin) &&
                 lib.bind("psl_is_public_suffix2", api.is_public_suffix2);
  });
  return api;
}

// A cookie domain that is a public suffix ("com", "co.uk") would reach
// every site under it; libpsl knows which these are. Without it, every
// domain counts as one: a cookie may then name only its own host.
bool is_public_suffix(const std::string& domain) {
  const PslApi& api = psl();
  if (!api.loaded) return true;
  const psl_ctx_t* list = api.builtin();
  if (!list) return true;
  return api.is_public_suffix2(list, domain.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

// Any byte below 0x20 but the tab, and DEL.
bool has_control_byte(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// Max-Age: an optional minus and digits, nothing else.
bool is_delta_seconds(std::string_view value) {
  if (!value.empty() && value.front() == '-') value.remove_prefix(1);
  if (value.empty()) return false;
  for (char c : value)
    if (c < '0' || c > '9') return false;
  return true;
}

// Cookie name prefixes (RFC 6265bis): "__Secure-" needs the Secure
// attribute; "__Host-" needs Secure, no Domain and the path "/", so that it
// stays bound to the one host that set it.
bool prefix_rules_hold(std::string_view name, bool secure, bool has_domain,
                       std::string_view path) {
  if (istarts_with(name, "__Secure-")) return secure;
  if (istarts_with(name, "__Host-")) return secure && !has_domain && path == "/";
  return true;
}

}  // namespace

bool domain_matches(std::string_view host, std::string_view domain) {
  std::string h = ascii_lower(host);
  std::string d = ascii_lower(domain);
  if (h == d) return true;
  if (is_ip_address(h)) return false;
  return h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
         h[h.size() - d.size() - 1] == '.';
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (request_path.substr(0, cookie_path.size()) != cookie_path) return false;
  return (!cookie_path.empty() && cookie_path.back() == '/') ||
         (request_path.size() > cookie_path.size() && request_path[cookie_path.size()] == '/');
}

std::string default_cookie_path(std::string_view request_path) {
  size_t query = request_path.find('?');
  if (query != std::string_view::npos) request_path = request_path.substr(0, query);
  if (request_path.empty() || request_path.front() != '/') return "/";
  size_t last = request_path.rfind('/');
  if (last == 0) return "/";
  return std::string(request_path.substr(0, last));
}

bool CookieStore::set_from_header(std::string_view header_value, std::string_view host,
                                  std::string_view request_path, int64_t now) {
  // RFC 6265bis: a control byte anywhere (tab aside) voids the whole line;
  // stored, it would be sent back verbatim.
  if (has_control_byte(header_value)) return false;
  std::string_view rest = header_value;
  size_t semi = rest.find(';');
  std::string_view pair = trim_line(rest.substr(0, semi));
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return false;
  Cookie cookie;
  cookie.name = std::string(trim_line(pair.substr(0, eq)));
  cookie.value = std::string(trim_line(pair.substr(eq + 1)));
  if (cookie.name.empty() || cookie.name.size() + cookie.value.size() > kMaxCookieBytes) return false;

  bool has_max_age = false;
  int64_t max_age_expiry = 0;
  int64_t expires = 0;
  std::string domain_attr;
  bool has_domain_attr = false;
  std::string path_attr;
  while (!rest.empty()) {
    semi = rest.find(';');
    std::string_view attr = trim_line(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    size_t aeq = attr.find('=');
    std::string_view key = trim_line(attr.substr(0, aeq));
    std::string_view value = aeq == std::string_view::npos ? std::string_view() : trim_line(attr.substr(aeq + 1));
    if (iequals(key, "expires")) {
      if (auto when = parse_cookie_date(value)) expires = std::max<int64_t>(*when, 1);
    } else if (iequals(key, "max-age")) {
      if (!is_delta_seconds(value)) continue;  // not a number: the attribute is ignored
      long long seconds = strtoll(std::string(value).c_str(), nullptr, 10);
      has_max_age = true;
      if (seconds <= 0)
        max_age_expiry = 1;  // already gone
      else if (seconds > std::numeric_limits<int64_t>::max() - now)
        max_age_expiry = std::numeric_limits<int64_t>::max();
      else
        max_age_expiry = now + seconds;
    } else if (iequals(key, "domain")) {
      std::string_view d = value;
      if (!d.empty() && d.front() == '.') d.remove_prefix(1);
      if (d.empty()) continue;  // an empty Domain leaves an earlier one alone
      domain_attr = ascii_lower(d);
      has_domain_attr = true;
    } else if (iequals(key, "path")) {
      path_attr = std::string(value);
    } else if (iequals(key, "secure")) {
      cookie.secure = true;
    } else if (iequals(key, "httponly")) {
      cookie.http_only = true;
    }
  }
  cookie.expires = has_max_age ? max_age_expiry : expires;
  if (!prefix_rules_hold(cookie.name, cookie.secure, has_domain_attr, path_attr)) return false;

  std::string request_host = ascii_lower(host);
  if (!domain_attr.empty()) {
    if (is_public_suffix(domain_attr)) {
      if (domain_attr != request_host) return false;
      domain_attr.clear();  // a public suffix may only name the host itself
    }
  }
  if (!domain_attr.empty()) {
    if (!request_host.empty() && !domain_matches(request_host, domain_attr)) return false;
    cookie.host_only = false;
    cookie.domain = domain_attr;
  } else {
    if (request_host.empty()) return false;
    cookie.host_only = true;
    cookie.domain = request_host;
  }
  cookie.path = (!path_attr.empty() && path_attr.front() == '/') ? path_attr
                                                                  : default_cookie_path(request_path);
  bool expired = cookie.expires != 0 && cookie.expires <= now;
  store(std::move(cookie), expired);
  return true;
}

void CookieStore::store(Cookie cookie, bool expired_on_arrival) {
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
    // Identity is name, domain and path; the host-only flag is not part of it.
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  if (same != cookies_.end()) {
    cookie.created = same->created;
    if (expired_on_arrival) {
      cookies_.erase(same);
      return;
    }
    *same = std::move(cookie);
    return;
  }
  if (expired_on_arrival) return;
  cookie.created = next_created_++;
  const std::string domain = cookie.domain;
  cookies_.push_back(std::move(cookie));
  enforce_limits(domain);
}

void CookieStore::enforce_limits(const std::string& domain) {
  // The oldest cookie goes first, as in browsers: the jar and every request
  // stay bounded whatever a server sets.
  auto drop_oldest = [this](auto belongs) {
    auto oldest = cookies_.end();
    for (auto it = cookies_.begin(); it != cookies_.end(); ++it)
      if (belongs(*it) && (oldest == cookies_.end() || it->created < oldest->created)) oldest = it;
    if (oldest != cookies_.end()) cookies_.erase(oldest);
  };
  auto of_domain = [&domain](const Cookie& c) { return c.domain == domain; };
  while (static_cast<size_t>(std::count_if(cookies_.begin(), cookies_.end(), of_domain)) >
         kMaxCookiesPerDomain)
    drop_oldest(of_domain);
  while (cookies_.size() > kMaxCookies) drop_oldest([](const Cookie&) { return true; });
}

std::string CookieStore::header_for(std::string_view host, std::string_view path, bool secure,
                                    int64_t now) const {
  std::string request_host = ascii_lower(host);
  std::string_view request_path = path.substr(0, path.find('?'));
  if (request_path.empty()) request_path = "/";
  std::vector<const Cookie*> chosen;
  for (const Cookie& c : cookies_) {
    if (c.expires != 0 && c.expires <= now) continue;
    if (c.secure && !secure) continue;
    bool domain_ok = c.host_only ? request_host == c.domain : domain_matches(request_host, c.domain);
    if (!domain_ok || !path_matches(request_path, c.path)) continue;
    chosen.push_back(&c);
  }
  // Longer paths first; among equal paths, older cookies first.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  // Past the size servers accept in a header, further cookies are left out
  // (the most specific and the oldest come first).
  std::string header;
  for (const Cookie* c : chosen) {
    const size_t adds = (header.empty() ? 0 : 2) + c->name.size() + 1 + c->value.size();
    if (header.size() + adds > kMaxCookieHeaderBytes) continue;
    if (!header.empty()) header += "; ";
    header += c->name;
    header += '=';
    header += c->value;
  }
  return header;
}

bool CookieStore::parse_netscape_line(std::string_view line) {
  if (has_control_byte(line)) return false;
  Cookie cookie;
  if (line.rfind("#HttpOnly_", 0) == 0) {
    cookie.http_only = true;
    line.remove_prefix(10);
  } else if (line.empty() || line.front() == '#') {
    return false;
  }
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (fields.size() < 6) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) return false;
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));  // the value may hold anything but a line end
  std::string_view domain = fields[0];
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (domain.empty()) return false;
  cookie.domain = ascii_lower(domain);
  cookie.host_only = !iequals(fields[1], "TRUE");
  cookie.path = fields[2].empty() ? "/" : std::string(fields[2]);
  cookie.secure = iequals(fields[3], "TRUE");
  cookie.expires = strtoll(std::string(fields[4]).c_str(), nullptr, 10);
  cookie.name = std::string(fields[5]);
  cookie.value = std::string(trim_line(fields[6]));
  if (cookie.name.empty()) return false;
  store(std::move(cookie), false);
  return true;
}

ZARNcode CookieStore::load(const std::string& file_name, std::string& error) {
  std::string text;
  switch (read_whole_file(file_name, kMaxCookieFile, text)) {
    case ReadStatus::ok:
      break;
    case ReadStatus::missing:
      return ZARNE_OK;  // no file yet: the engine starts empty
    case ReadStatus::too_large:
      error = "cookie file " + file_name + " is too large";
      return ZARNE_READ_ERROR;
    case ReadStatus::failed:
      error = "error reading cookie file " + file_name + ": " + strerror(errno);
      return ZARNE_READ_ERROR;
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (line.size() > kMaxCookieLine) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take_line(line, static_cast<int64_t>(time(nullptr)));
  }
  return ZARNE_OK;
}

bool CookieStore::take_line(std::string_view line, int64_t now) {
  if (line.size() > 11 && iequals(line.substr(0, 11), "Set-Cookie:")) {
    // A header line; it carries no request host, so only cookies that
    // name their domain can be taken.
    return set_from_header(line.substr(11), "", "/", now);
  }
  return parse_netscape_line(line);
}

void CookieStore::clear() { cookies_.clear(); }

void CookieStore::drop_session_cookies() {
  cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                [](const Cookie& c) { return c.expires == 0; }),
                 cookies_.end());
}

std::string netscape_line(const Cookie& c) {
  std::string line = c.http_only ? "#HttpOnly_" : "";
  line += (c.host_only ? "" : ".") + c.domain + '\t' + (c.host_only ? "FALSE" : "TRUE") + '\t' +
          c.path + '\t' + (c.secure ? "TRUE" : "FALSE") + '\t' + std::to_string(c.expires) +
          '\t' + c.name + '\t' + c.value;
  return line;
}

void CookieStore::on_handle_close(Transfer& t) {
  const Options& o = t.opts;
  if (!o.cookiejar) return;
  std::string error;
  if (save(*o.cookiejar, static_cast<int64_t>(time(nullptr)), error) != ZARNE_OK) {
    // No transfer is left to report it to: the handle's error stream it is.
    FILE* err = o.stderr_stream ? o.stderr_stream : stderr;
    fprintf(err, "libzarn: %s\n", error.c_str());
  }
}

ZARNcode CookieStore::save(const std::string& file_name, int64_t now, std::string& error) const {
  std::string text =
      "# Netscape HTTP Cookie File\n"
      "# Written by libzarn " LIBZARN_VERSION ". Lines are: domain, include subdomains,\n"
      "# path, secure only, expiry (seconds since 1970, 0 for the session), name, value.\n\n";
  for (const Cookie& c : cookies_) {
    if (c.expires != 0 && c.expires <= now) continue;
    text += netscape_line(c) + '\n';
  }
  if (file_name == "-") {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
      error = std::string("failed writing cookies to standard output: ") + strerror(errno);
      return ZARNE_WRITE_ERROR;
    }
    return ZARNE_OK;
  }
  return write_jar_file(file_name, text, error);
}

namespace {

bool write_and_close(FILE* f, const std::string& text, bool sync) {
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fflush(f) == 0 && ok;
  if (sync) ok = fsync(fileno(f)) == 0 && ok;
  const int saved = errno;
  ok = fclose(f) == 0 && ok;
  if (!ok && errno == 0) errno = saved;
  return ok;
}

}  // namespace

ZARNcode CookieStore::write_jar_file(const std::string& file_name, const std::string& text,
                                     std::string& error) {
  auto failed = [&] {
    error = "cannot write cookie jar " + file_name + ": " + strerror(errno);
    return ZARNE_WRITE_ERROR;
  };
  // A device, pipe or link named as the jar is written through: renaming a
  // new file over it would replace the device or the link itself.
  struct stat st;
  if (lstat(file_name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    FILE* f = fopen(file_name.c_str(), "wb");
    if (!f) return failed();
    errno = 0;
    return write_and_close(f, text, false) ? ZARNE_OK : failed();
  }
  // A regular jar is replaced atomically: a crash leaves the old one whole.
  std::string temp = file_name + ".tmp-" + std::to_string(getpid());
  FILE* f = fopen(temp.c_str(), "wb");
  if (!f) return failed();
  errno = 0;
  if (!write_and_close(f, text, true) || rename(temp.c_str(), file_name.c_str()) != 0) {
    ZARNcode rc = failed();
    unlink(temp.c_str());
    return rc;
  }
  return ZARNE_OK;
}

}  // namespace zarn::cookie
