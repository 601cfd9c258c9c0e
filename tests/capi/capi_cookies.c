/* ZARNOPT_COOKIELIST against a server that answers with the Cookie header
   it received: lines are sent, commands change the store at once, and
   ZARNINFO_COOKIELIST lists what the store holds.
   Arguments: the URL of that server, a scratch file for the jar. */
#include <zarn/zarn.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

static ZARN *handle;
static const char *url;

/* The Cookie header the server saw, as its body. */
static const char *cookies_sent(void) {
  static struct capi_buffer body;
  body.used = 0;
  body.data[0] = '\0';
  zarn_easy_setopt(handle, ZARNOPT_URL, url);
  zarn_easy_setopt(handle, ZARNOPT_WRITEFUNCTION, capi_collect);
  zarn_easy_setopt(handle, ZARNOPT_WRITEDATA, &body);
  CHECK_CODE(ZARNE_OK, zarn_easy_perform(handle));
  return body.data;
}

static int listed(void) {
  struct zarn_slist *list = NULL, *node;
  int count = 0;
  CHECK_CODE(ZARNE_OK, zarn_easy_getinfo(handle, ZARNINFO_COOKIELIST, &list));
  for (node = list; node; node = node->next) ++count;
  zarn_slist_free_all(list);
  return count;
}

static long file_size(const char *path) {
  FILE *f = fopen(path, "rb");
  long size;
  if (!f) return -1;
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  fclose(f);
  return size;
}

int main(int argc, char **argv) {
  const char *jar;
  if (argc != 3) return 2;
  url = argv[1];
  jar = argv[2];
  zarn_global_init(ZARN_GLOBAL_DEFAULT);
  handle = zarn_easy_init();

  /* A Netscape line (session cookie) and a Set-Cookie line (persistent). */
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(handle, ZARNOPT_COOKIELIST,
                                        "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tone"));
  CHECK_CODE(ZARNE_OK,
             zarn_easy_setopt(handle, ZARNOPT_COOKIELIST,
                              "Set-Cookie: kept=two; domain=127.0.0.1; path=/; "
                              "expires=Fri, 01 Jan 2100 00:00:00 GMT"));
  CHECK_CODE(ZARNE_BAD_FUNCTION_ARGUMENT,
             zarn_easy_setopt(handle, ZARNOPT_COOKIELIST, "not a cookie line"));
  CHECK_CODE(2, listed());
  CHECK(strstr(cookies_sent(), "session=one") != NULL);
  CHECK(strstr(cookies_sent(), "kept=two") != NULL);

  /* SESS drops the session cookie only. */
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(handle, ZARNOPT_COOKIELIST, "SESS"));
  CHECK_CODE(1, listed());
  CHECK(strstr(cookies_sent(), "session=one") == NULL);

  /* FLUSH writes the jar now, not only at clean-up. */
  remove(jar);
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(handle, ZARNOPT_COOKIEJAR, jar));
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(handle, ZARNOPT_COOKIELIST, "FLUSH"));
  CHECK(file_size(jar) > 0);

  /* ALL empties the store; RELOAD reads the cookie file back. */
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(handle, ZARNOPT_COOKIELIST, "ALL"));
  CHECK_CODE(0, listed());
  CHECK(strstr(cookies_sent(), "kept=two") == NULL);
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(handle, ZARNOPT_COOKIEFILE, jar));
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(handle, ZARNOPT_COOKIELIST, "RELOAD"));
  CHECK_CODE(1, listed());
  CHECK(strstr(cookies_sent(), "kept=two") != NULL);
  /* The file read by RELOAD is not read a second time by the next perform. */
  CHECK_CODE(1, listed());

  zarn_easy_cleanup(handle);
  zarn_global_cleanup();
  return capi_failures;
}
