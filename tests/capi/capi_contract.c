/* Calls a careful C caller relies on, none of which needs a server:
   argument widening, result codes, the bounded printf, version checks and
   options of engines the build may lack. */
#include <zarn/zarn.h>

#include "check.h"

static void integers_given_for_long_options_keep_their_value(ZARN *h) {
  /* The int -5 arrives as -5L and is refused like it; a positive int is taken. */
  CHECK_CODE(ZARNE_BAD_FUNCTION_ARGUMENT, zarn_easy_setopt(h, ZARNOPT_TIMEOUT, -5));
  CHECK_CODE(ZARNE_BAD_FUNCTION_ARGUMENT, zarn_easy_setopt(h, ZARNOPT_TIMEOUT, -5L));
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(h, ZARNOPT_TIMEOUT, 5));
  CHECK_CODE(ZARNE_BAD_FUNCTION_ARGUMENT, zarn_easy_setopt(h, ZARNOPT_MAXREDIRS, (short)-2));
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(h, ZARNOPT_HTTPAUTH, ZARNAUTH_BASIC | ZARNAUTH_DIGEST));
}

static void unknown_items_and_options_give_48(ZARN *h) {
  long number = 0;
  double seconds = 0;
  zarn_off_t bytes = 0;
  CHECK_CODE(ZARNE_UNKNOWN_OPTION, zarn_easy_getinfo(h, (ZARNINFO)(ZARNINFO_LONG + 999), &number));
  CHECK_CODE(ZARNE_UNKNOWN_OPTION, zarn_easy_getinfo(h, (ZARNINFO)(ZARNINFO_DOUBLE + 1), &seconds));
  CHECK_CODE(ZARNE_UNKNOWN_OPTION, zarn_easy_getinfo(h, (ZARNINFO)0x700001, &number));
  CHECK_CODE(ZARNE_UNKNOWN_OPTION, zarn_easy_getinfo(h, (ZARNINFO)(ZARNINFO_OFF_T + 2), &bytes));
  CHECK_CODE(ZARNE_BAD_FUNCTION_ARGUMENT, zarn_easy_getinfo(h, ZARNINFO_RESPONSE_CODE, NULL));
  CHECK_CODE(ZARNE_UNKNOWN_OPTION, zarn_easy_setopt(h, (ZARNoption)9999, 1L));
  /* Before any transfer the 64-bit items read as zero, or -1 for unknown lengths. */
  CHECK_CODE(ZARNE_OK, zarn_easy_getinfo(h, ZARNINFO_SIZE_DOWNLOAD_T, &bytes));
  CHECK_CODE(0, bytes);
  CHECK_CODE(ZARNE_OK, zarn_easy_getinfo(h, ZARNINFO_CONTENT_LENGTH_DOWNLOAD_T, &bytes));
  CHECK_CODE(-1, bytes);
}

static void bounded_printf_counts_like_c99(void) {
  char small[8];
  CHECK_CODE(11, zarn_msnprintf(small, sizeof small, "%s", "hello world"));
  CHECK(strcmp(small, "hello w") == 0);
  CHECK_CODE(5, zarn_msnprintf(NULL, 0, "%d-%s", 42, "ab"));
}

static void version_macro_compares_all_three_parts(void) {
  CHECK(LIBZARN_VERSION_AT_LEAST(1, 0, 0));
  CHECK(LIBZARN_VERSION_AT_LEAST(0, 99, 99));
  CHECK(!LIBZARN_VERSION_AT_LEAST(1, 0, 1));
  CHECK(!LIBZARN_VERSION_AT_LEAST(2, 0, 0));
  CHECK(zarn_version_info(ZARN_VERSION_NOW)->version_num == LIBZARN_VERSION_NUM);
}

/* An option of an engine this build lacks is refused when it asks for
   anything; its default value (what a program sets to turn it off) is not. */
static void engine_options_follow_the_registry(ZARN *h) {
  struct slist_probe {
    const char *scheme;
    ZARNoption option;
  } lists[] = {{"ftp", ZARNOPT_QUOTE}, {"smtp", ZARNOPT_MAIL_RCPT}, {"telnet", ZARNOPT_TELNETOPTIONS}};
  struct zarn_slist *one = zarn_slist_append(NULL, "X");
  size_t i;
  int ftp = capi_has_protocol("ftp");
  CHECK_CODE(ftp ? ZARNE_OK : ZARNE_NOT_BUILT_IN, zarn_easy_setopt(h, ZARNOPT_FTPPORT, "-"));
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(h, ZARNOPT_FTPPORT, (char *)NULL));
  CHECK_CODE(ftp ? ZARNE_OK : ZARNE_NOT_BUILT_IN, zarn_easy_setopt(h, ZARNOPT_FTP_USE_EPSV, 0L));
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(h, ZARNOPT_FTP_USE_EPSV, 1L));
  CHECK_CODE(capi_has_protocol("tftp") ? ZARNE_OK : ZARNE_NOT_BUILT_IN,
             zarn_easy_setopt(h, ZARNOPT_TFTP_BLKSIZE, 1024L));
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(h, ZARNOPT_TFTP_BLKSIZE, 512L));
  CHECK_CODE(capi_has_protocol("sftp") || capi_has_protocol("scp") ? ZARNE_OK : ZARNE_NOT_BUILT_IN,
             zarn_easy_setopt(h, ZARNOPT_SSH_KNOWNHOSTS, "/dev/null"));
  CHECK_CODE(capi_has_protocol("smtp") ? ZARNE_OK : ZARNE_NOT_BUILT_IN,
             zarn_easy_setopt(h, ZARNOPT_MAIL_FROM, "a@example.org"));
  for (i = 0; i < sizeof lists / sizeof lists[0]; ++i) {
    int built = capi_has_protocol(lists[i].scheme);
    CHECK_CODE(built ? ZARNE_OK : ZARNE_NOT_BUILT_IN, zarn_easy_setopt(h, lists[i].option, one));
    CHECK_CODE(ZARNE_OK, zarn_easy_setopt(h, lists[i].option, (struct zarn_slist *)NULL));
  }
  /* HTTP options are always there. */
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(h, ZARNOPT_HTTPHEADER, one));
  zarn_slist_free_all(one);
}

int main(void) {
  ZARN *h;
  CHECK_CODE(ZARNE_OK, zarn_global_init(ZARN_GLOBAL_DEFAULT));
  h = zarn_easy_init();
  CHECK(h != NULL);
  if (!h) return 1;
  integers_given_for_long_options_keep_their_value(h);
  unknown_items_and_options_give_48(h);
  bounded_printf_counts_like_c99();
  version_macro_compares_all_three_parts();
  engine_options_follow_the_registry(h);
  zarn_easy_cleanup(h);
  zarn_global_cleanup();
  return capi_failures;
}
