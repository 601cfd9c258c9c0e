/* A handle in a multi cleaned up from its own write callback: its transfer
   stops, no callback of it runs again, the multi lets go of it and frees it
   (AddressSanitizer's leak check sees to the last part), and the other
   handle's transfer is not disturbed. Arguments: a URL of a body of
   several hundred kilobytes, and its size. */
#include <zarn/zarn.h>

#include <stdlib.h>

#include "check.h"

struct state {
  ZARN *handle;
  int calls;
  size_t bytes;
};

static size_t drop_myself(char *data, size_t size, size_t count, void *userdata) {
  struct state *s = (struct state *)userdata;
  (void)data;
  if (s->calls++ == 0) zarn_easy_cleanup(s->handle);
  return size * count;
}

static size_t count_bytes(char *data, size_t size, size_t count, void *userdata) {
  (void)data;
  ((struct state *)userdata)->bytes += size * count;
  return size * count;
}

static ZARN *handle_for(const char *url, zarn_write_callback write, struct state *s) {
  ZARN *h = zarn_easy_init();
  s->handle = h;
  zarn_easy_setopt(h, ZARNOPT_URL, url);
  zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, write);
  zarn_easy_setopt(h, ZARNOPT_WRITEDATA, s);
  zarn_easy_setopt(h, ZARNOPT_BUFFERSIZE, 1024L);
  return h;
}

int main(int argc, char **argv) {
  struct state dropped = {NULL, 0, 0}, kept = {NULL, 0, 0};
  ZARNM *multi;
  ZARN *other;
  const zarn_multi_message *msg;
  int running = 1, left = 0, rounds = 0, done_kept = 0;
  if (argc != 3) return 2;
  zarn_global_init(ZARN_GLOBAL_DEFAULT);
  multi = zarn_multi_init();
  zarn_multi_add_handle(multi, handle_for(argv[1], drop_myself, &dropped));
  other = handle_for(argv[1], count_bytes, &kept);
  zarn_multi_add_handle(multi, other);
  while (running > 0 && rounds++ < 100000) {
    CHECK_CODE(ZARNM_OK, zarn_multi_perform(multi, &running));
    if (running > 0) zarn_multi_poll(multi, 1000, NULL);
  }
  CHECK_CODE(0, running);
  CHECK_CODE(1, dropped.calls);
  CHECK_CODE((size_t)atol(argv[2]), kept.bytes);
  /* Only the kept handle reports: the dropped one is gone with its messages. */
  while ((msg = zarn_multi_info_read(multi, &left)) != NULL) {
    CHECK(msg->handle == other);
    done_kept += msg->handle == other;
  }
  CHECK_CODE(1, done_kept);
  zarn_multi_remove_handle(multi, other);
  zarn_easy_cleanup(other);
  zarn_multi_cleanup(multi);
  zarn_global_cleanup();
  return capi_failures;
}
