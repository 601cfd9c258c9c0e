/* One download and one CRLF upload against nginx: the 64-bit info items
   agree with the double ones, and ZARNOPT_CRLF turns every LF into CR LF.
   Arguments: URL of a file of known size, that size, a PUT URL. */
#include <zarn/zarn.h>

#include <stdlib.h>
#include <string.h>

#include "check.h"

/* Performs a download and then an upload on one shared handle, comparing what the info calls
   report with what the callbacks and arguments say. A failed check does not stop the run; it
   raises a counter that main returns as the exit status. */
struct upload {
  const char *data;
  size_t left;
};

/* Hands out at most what is left and advances past it: 4 bytes into room for 3 give 3, then 1,
   then 0. */
static size_t give(char *buffer, size_t size, size_t count, void *userdata) {
  struct upload *u = (struct upload *)userdata;
  size_t n = size * count < u->left ? size * count : u->left;
  memcpy(buffer, u->data, n);
  u->data += n;
  u->left -= n;
  return n;
}

static void sizes_and_times_in_64_bits(ZARN *h, const char *url, zarn_off_t size) {
  struct capi_buffer body = {{0}, 0};
  /* An item left unwritten stays at -2, which fails the checks below; even against a double still
     at 0 it is 2 off, beyond the tolerance of 1. */
  zarn_off_t bytes = -2, length = -2, total_us = -2, connect_us = -2;
  double total = 0, connect = 0;
  zarn_easy_setopt(h, ZARNOPT_URL, url);
  zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, capi_collect);
  zarn_easy_setopt(h, ZARNOPT_WRITEDATA, &body);
  CHECK_CODE(ZARNE_OK, zarn_easy_perform(h));
  CHECK_CODE(ZARNE_OK, zarn_easy_getinfo(h, ZARNINFO_SIZE_DOWNLOAD_T, &bytes));
  CHECK_CODE(ZARNE_OK, zarn_easy_getinfo(h, ZARNINFO_CONTENT_LENGTH_DOWNLOAD_T, &length));
  CHECK_CODE(size, bytes);
  CHECK_CODE(size, length);
  /* Holds only for files up to 65535 bytes, since capi_collect refuses more. */
  CHECK_CODE(size, (zarn_off_t)body.used);
  zarn_easy_getinfo(h, ZARNINFO_TOTAL_TIME_T, &total_us);
  zarn_easy_getinfo(h, ZARNINFO_TOTAL_TIME, &total);
  zarn_easy_getinfo(h, ZARNINFO_CONNECT_TIME_T, &connect_us);
  zarn_easy_getinfo(h, ZARNINFO_CONNECT_TIME, &connect);
  CHECK(total_us > 0 && total_us >= connect_us);
  /* Adding 0.5 before the truncating cast rounds to the nearest microsecond. */
  CHECK(llabs(total_us - (zarn_off_t)(total * 1e6 + 0.5)) <= 1);
  CHECK(llabs(connect_us - (zarn_off_t)(connect * 1e6 + 0.5)) <= 1);
}

static void crlf_upload(ZARN *h, const char *put_url) {
  struct upload u = {"a\nb\n", 4};
  long status = 0;
  zarn_off_t sent = 0;
  zarn_easy_setopt(h, ZARNOPT_URL, put_url);
  zarn_easy_setopt(h, ZARNOPT_UPLOAD, 1L);
  zarn_easy_setopt(h, ZARNOPT_READFUNCTION, give);
  zarn_easy_setopt(h, ZARNOPT_READDATA, &u);
  zarn_easy_setopt(h, ZARNOPT_INFILESIZE_LARGE, (zarn_off_t)4);
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(h, ZARNOPT_CRLF, 1L));
  CHECK_CODE(ZARNE_OK, zarn_easy_perform(h));
  zarn_easy_getinfo(h, ZARNINFO_RESPONSE_CODE, &status);
  zarn_easy_getinfo(h, ZARNINFO_SIZE_UPLOAD_T, &sent);
  CHECK(status == 201 || status == 204);
  /* The 4 source bytes plus one CR for each of the two LFs. */
  CHECK_CODE(6, sent);
}

int main(int argc, char **argv) {
  ZARN *h;
  if (argc != 4) return 2;
  zarn_global_init(ZARN_GLOBAL_DEFAULT);
  h = zarn_easy_init();
  sizes_and_times_in_64_bits(h, argv[1], (zarn_off_t)atoll(argv[2]));
  crlf_upload(h, argv[3]);
  zarn_easy_cleanup(h);
  zarn_global_cleanup();
  return capi_failures;
}
