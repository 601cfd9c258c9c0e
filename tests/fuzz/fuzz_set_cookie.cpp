// Set-Cookie values: the first line is the request host and path (split at
// the first '/'), each further line one header value; then the Cookie
// header for that host is built.
#include <string>

#include "fuzz_input.h"
#include "cookie/cookies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = zarn_fuzz::as_text(data, size);
  std::string_view first = zarn_fuzz::take_line(rest);
  size_t slash = first.find('/');
  std::string_view host = first.substr(0, slash);
  std::string path(slash == std::string_view::npos ? "/" : first.substr(slash));
  const int64_t now = 1700000000;
  zarn::cookie::CookieStore store;
  while (!rest.empty()) store.set_from_header(zarn_fuzz::take_line(rest), host, path, now);
  (void)store.header_for(host, path, true, now);
  (void)store.header_for(host, path, false, now + 86400);
  return 0;
}
