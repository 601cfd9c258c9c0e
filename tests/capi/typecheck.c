/* The opt-in setopt type check and the printf format check. Built once
   with CASE undefined (every call right: must compile without a warning)
   and once per CASE, each of which must fail to compile with the error
   the check names. */
#define ZARN_TYPECHECK
#include <zarn/zarn.h>

static size_t sink(char *buffer, size_t size, size_t count, void *userdata) {
  (void)buffer;
  (void)userdata;
  return size * count;
}
static int wrong_shape(void *userdata) {
  (void)userdata;
  return 0;
}

int typecheck(ZARN *h, ZARNoption variable);
int typecheck(ZARN *h, ZARNoption variable) {
  int rc = 0;
  char name[16] = "x";
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_TIMEOUT, 5L);
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_HTTPAUTH, ZARNAUTH_BASIC);
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_URL, "http://127.0.0.1/");
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_USERAGENT, name);
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_HTTPHEADER, (struct zarn_slist *)0);
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_WRITEDATA, (void *)0);
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, sink);
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_HEADERFUNCTION, &sink);
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_READFUNCTION, (void *)0);
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_RESUME_FROM_LARGE, (zarn_off_t)10);
  /* A variable option cannot be checked and is not. */
  rc |= (int)zarn_easy_setopt(h, variable, 1);
  rc |= zarn_mprintf("%s %d\n", "ok", 1);
#if CASE == 1
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_TIMEOUT, 5);
#elif CASE == 2
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_URL, 5L);
#elif CASE == 3
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, wrong_shape);
#elif CASE == 4
  rc |= (int)zarn_easy_setopt(h, ZARNOPT_RESUME_FROM_LARGE, 10);
#elif CASE == 5
  rc |= zarn_mprintf("%s\n", 42);
#else
  (void)wrong_shape;
#endif
  return rc;
}
