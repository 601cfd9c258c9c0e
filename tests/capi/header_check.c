/* Compiled as C89, C99 and C11 with every warning an error: the public
   header must stay clean under each, macros included. */
#include <zarn/zarn.h>

static size_t sink(char *buffer, size_t size, size_t count, void *userdata) {
  (void)buffer;
  (void)userdata;
  return size * count;
}

int header_check(void);
int header_check(void) {
  ZARN *h = zarn_easy_init();
  unsigned long auth = ZARNAUTH_ANY & ~ZARNAUTH_ONLY;
  int rc = 0;
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_HTTPAUTH, auth);
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_TIMEOUT, 5L);
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_URL, "http://127.0.0.1/");
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, sink);
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_INFILESIZE_LARGE, (zarn_off_t)1);
#if LIBZARN_VERSION_AT_LEAST(1, 0, 0)
  rc |= zarn_msnprintf(NULL, 0, "%s %ld", "x", 1L);
#endif
  zarn_easy_cleanup(h);
  return rc;
}
