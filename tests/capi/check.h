/* Tiny assertion helpers for the C programs that exercise the public API:
   each failed check prints where and why; main returns the failure count. */
#ifndef ZARN_CAPI_CHECK_H
#define ZARN_CAPI_CHECK_H

#include <stdio.h>
#include <string.h>

static int capi_failures = 0;

#define CHECK(condition)                                                        \
  do {                                                                          \
    if (!(condition)) {                                                         \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++capi_failures;                                                          \
    }                                                                           \
  } while (0)

#define CHECK_CODE(expected, actual)                                            \
  do {                                                                          \
    long capi_expected_ = (long)(expected);                                     \
    long capi_actual_ = (long)(actual);                                         \
    if (capi_expected_ != capi_actual_) {                                       \
      fprintf(stderr, "%s:%d: %s gave %ld, expected %ld\n", __FILE__, __LINE__, \
              #actual, capi_actual_, capi_expected_);                           \
      ++capi_failures;                                                          \
    }                                                                           \
  } while (0)

/* A growing buffer as write callback target. */
struct capi_buffer {
  char data[65536];
  size_t used;
};

static inline size_t capi_collect(char *bytes, size_t size, size_t count, void *userdata) {
  struct capi_buffer *b = (struct capi_buffer *)userdata;
  size_t n = size * count;
  if (n > sizeof(b->data) - 1 - b->used) return 0;
  memcpy(b->data + b->used, bytes, n);
  b->used += n;
  b->data[b->used] = '\0';
  return n;
}

/* Whether this build has an engine for the scheme. */
static inline int capi_has_protocol(const char *scheme) {
  const char *const *p = zarn_version_info(ZARN_VERSION_NOW)->protocols;
  for (; *p; ++p)
    if (strcmp(*p, scheme) == 0) return 1;
  return 0;
}

#endif
