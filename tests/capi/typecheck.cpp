// The opt-in setopt type check in C++: built once with CASE undefined
// (must compile cleanly) and once per CASE (must fail with the named error).
#define ZARN_TYPECHECK
#include <zarn/zarn.h>

namespace {
size_t sink(char*, size_t size, size_t count, void*) { return size * count; }
int wrong_shape(void*) { return 0; }
}  // namespace

int typecheck(ZARN* h, ZARNoption variable);
int typecheck(ZARN* h, ZARNoption variable) {
  int rc = 0;
  char name[16] = "x";
  rc |= zarn_easy_setopt(h, ZARNOPT_TIMEOUT, 5L);
  rc |= zarn_easy_setopt(h, ZARNOPT_HTTPAUTH, ZARNAUTH_BASIC);
  rc |= zarn_easy_setopt(h, ZARNOPT_URL, "http://127.0.0.1/");
  rc |= zarn_easy_setopt(h, ZARNOPT_USERAGENT, name);
  rc |= zarn_easy_setopt(h, ZARNOPT_WRITEDATA, nullptr);
  rc |= zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, sink);
  rc |= zarn_easy_setopt(h, ZARNOPT_HEADERFUNCTION, &sink);
  rc |= zarn_easy_setopt(h, ZARNOPT_READFUNCTION, nullptr);
  rc |= zarn_easy_setopt(h, ZARNOPT_RESUME_FROM_LARGE, static_cast<zarn_off_t>(10));
  rc |= zarn_easy_setopt(h, variable, 1);  // not a constant: not checked
#if CASE == 1
  rc |= zarn_easy_setopt(h, ZARNOPT_TIMEOUT, 5);
#elif CASE == 2
  rc |= zarn_easy_setopt(h, ZARNOPT_URL, 5L);
#elif CASE == 3
  rc |= zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, wrong_shape);
#elif CASE == 4
  rc |= zarn_easy_setopt(h, ZARNOPT_RESUME_FROM_LARGE, 10);
#elif CASE == 5
  rc |= zarn_mprintf("%s\n", 42);
#else
  (void)wrong_shape;
#endif
  return rc;
}
