// URL parsing, and reference resolution: the first line is the base, the
// second the reference (a Location value, say). The resolved URL is parsed
// again, the way the perform loop follows a redirect.
#include <string>

#include "fuzz_input.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = zarn_fuzz::as_text(data, size);
  std::string_view base = zarn_fuzz::take_line(rest);
  std::string_view reference = zarn_fuzz::take_line(rest);

  zarn::Url url;
  std::string error;
  if (zarn::parse_url(base, url, error) == ZARNE_OK) {
    (void)url.str();
    (void)url.authority();
    (void)url.path_and_query();
    std::string absolute = zarn::resolve_reference(url.str(), reference);
    zarn::Url next;
    (void)zarn::parse_url(absolute, next, error);
  }
  std::string decoded;
  (void)zarn::percent_decode(zarn_fuzz::as_text(data, size), decoded);
  return 0;
}
