// Environment look-up, ASCII case-insensitive comparison and the release
// function for everything the library hands out.
#include <zarn/zarn.h>

#include <cstdlib>
#include <cstring>

#include "util/strings.h"

extern "C" {

ZARN_EXTERN char *zarn_getenv(const char *name) {
  if (!name) return nullptr;
  const char *value = std::getenv(name);
  return value ? strdup(value) : nullptr;
}

ZARN_EXTERN int zarn_strequal(const char *first, const char *second) {
  if (!first || !second) return 0;
  for (; *first && *second; ++first, ++second) {
    if (zarn::ascii_tolower(*first) != zarn::ascii_tolower(*second)) return 0;
  }
  return *first == *second;
}

ZARN_EXTERN int zarn_strnequal(const char *first, const char *second, size_t max) {
  if (!first || !second) return 0;
  for (; max > 0; --max, ++first, ++second) {
    if (zarn::ascii_tolower(*first) != zarn::ascii_tolower(*second)) return 0;
    if (*first == '\0') return 1;  // both ended together
  }
  return 1;
}

ZARN_EXTERN void zarn_free(void *pointer) { std::free(pointer); }

}  // extern "C"
