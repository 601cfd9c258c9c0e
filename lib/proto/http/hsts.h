// HTTP Strict Transport Security (RFC 6797): hosts that said, over a
// verified HTTPS connection, that they are to be reached over HTTPS only.
// The cache lives on the handle, is read from the --hsts file on the first
// transfer that names it, and is written back when the handle is cleaned up.
#pragma once

#include <zarn/zarn.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/caches.h"

namespace zarn {
class Transfer;
struct Url;
}  // namespace zarn

namespace zarn::http {

struct HstsPolicy {
  int64_t expires = 0;  // seconds since 1970
  bool include_subdomains = false;
};

// A Strict-Transport-Security value: max-age is required, directive names
// fold case, a repeated directive makes the whole value invalid.
struct StsDirectives {
  int64_t max_age = 0;
  bool include_subdomains = false;
};
std::optional<StsDirectives> parse_sts(std::string_view value);

class HstsCache : public CacheSlot {
 public:
  // Applies a Strict-Transport-Security value received from `host`.
  void learn(std::string_view host, std::string_view header_value, int64_t now);
  // Whether a request to `host` must use HTTPS: an unexpired entry for the
  // host itself, or for a parent domain that includes its subdomains.
  bool applies(std::string_view host, int64_t now) const;

  // One line per unexpired host: "HOST EXPIRY [includeSubDomains]", the
  // expiry in UTC as YYYY-MM-DDTHH:MM:SSZ. Lines starting with "#" are
  // comments; unreadable lines are skipped when reading.
  void load_text(std::string_view text, int64_t now);
  std::string save_text(int64_t now) const;
  std::vector<std::string> lines(int64_t now) const;

  // Replaces the --hsts file with what the handle knows.
  void on_handle_close(Transfer& t) override;

  // Files already read into this cache; each is read once per handle.
  std::set<std::string> loaded_files;

 private:
  std::map<std::string, HstsPolicy> hosts_;  // lower case, without a trailing dot
};

// Before connecting: an http:// URL to a known HSTS host becomes https://
// (port 80, stated or implied, becomes 443; another stated port stays).
void apply_hsts(Transfer& t, Url& url);
// After a response over HTTPS with a verified peer: remember its policy.
void take_sts_header(Transfer& t, std::string_view host, std::string_view value);
// Seconds since 1970, as the cache counts them.
int64_t hsts_now();

}  // namespace zarn::http
