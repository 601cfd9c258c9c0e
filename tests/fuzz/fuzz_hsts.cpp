// Strict-Transport-Security values from servers, and the --hsts file: the
// header's directives, the cache learning them, and the file read and
// written back (what is written must read back the same).
#include <cstdlib>

#include "fuzz_input.h"
#include "proto/http/hsts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = zarn_fuzz::as_text(data, size);
  constexpr int64_t kNow = 1'700'000'000;
  // First line: a header value for a host; the rest: a cache file.
  std::string_view header = zarn_fuzz::take_line(rest);
  (void)zarn::http::parse_sts(header);
  zarn::http::HstsCache cache;
  cache.learn("example.com", header, kNow);
  cache.load_text(rest, kNow);
  (void)cache.applies("www.example.com", kNow);
  std::string saved = cache.save_text(kNow);
  zarn::http::HstsCache again;
  again.load_text(saved, kNow);
  if (again.save_text(kNow) != saved) std::abort();
  return 0;
}
