// The cookie-file reader (Netscape lines or Set-Cookie header lines).
#include <string>

#include "fuzz_input.h"
#include "cookie/cookies.h"

// Loads the input as a cookie file, then asks for the header matching each stored cookie's own
// domain and path before dropping session cookies.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarn_fuzz::MemoryFile file(zarn_fuzz::as_text(data, size));
  if (!file.ok()) return 0;
  zarn::cookie::CookieStore store;
  std::string error;
  (void)store.load(file.path(), error);
  // An empty path is looked up as "/".
  for (const zarn::cookie::Cookie& cookie : store.cookies())
    (void)store.header_for(cookie.domain, cookie.path.empty() ? "/" : cookie.path, true, 0);
  store.drop_session_cookies();
  return 0;
}
