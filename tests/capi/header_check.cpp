// Compiled as C++98, C++11 and C++20 with -Wold-style-cast and every
// warning an error: the header's macros must be clean C++ too.
#include <zarn/zarn.h>

namespace {
size_t sink(char*, size_t size, size_t count, void*) { return size * count; }
}  // namespace

int header_check();
int header_check() {
  ZARN* h = zarn_easy_init();
  unsigned long auth = ZARNAUTH_ANY & ~ZARNAUTH_ONLY;
  int rc = 0;
  rc |= zarn_easy_setopt(h, ZARNOPT_HTTPAUTH, auth);
  rc |= zarn_easy_setopt(h, ZARNOPT_TIMEOUT, 5L);
  rc |= zarn_easy_setopt(h, ZARNOPT_URL, "http://127.0.0.1/");
  rc |= zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, sink);
  rc |= zarn_easy_setopt(h, ZARNOPT_INFILESIZE_LARGE, static_cast<zarn_off_t>(1));
#if LIBZARN_VERSION_AT_LEAST(1, 0, 0)
  rc |= zarn_msnprintf(0, 0, "%s %ld", "x", 1L);
#endif
  zarn_easy_cleanup(h);
  return rc;
}
