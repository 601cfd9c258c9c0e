/* Misuse a careful library survives: from inside a write callback the
   program cleans the handle up, resets it, sets options on it and
   performs it again; another thread resumes a paused transfer.
   Argument: the URL of a body of several hundred kilobytes. */
#define _POSIX_C_SOURCE 200809L
#include <zarn/zarn.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "check.h"

enum misuse { CLEANUP, RESET, SETOPT_AND_PERFORM };

struct state {
  ZARN *handle;
  enum misuse what;
  int calls;             /* write callback calls */
  int calls_after;       /* calls after the misuse */
  size_t bytes;
  ZARNcode inner_setopt, inner_perform;
};

static size_t misbehave(char *data, size_t size, size_t count, void *userdata) {
  struct state *s = (struct state *)userdata;
  (void)data;
  if (s->calls++ > 0) {
    ++s->calls_after;
  } else if (s->what == CLEANUP) {
    zarn_easy_cleanup(s->handle);
  } else if (s->what == RESET) {
    zarn_easy_reset(s->handle);
  } else {
    s->inner_setopt = zarn_easy_setopt(s->handle, ZARNOPT_URL, "http://127.0.0.1:1/");
    s->inner_perform = zarn_easy_perform(s->handle);
  }
  s->bytes += size * count;
  return size * count;
}

static ZARN *handle_for(const char *url, struct state *s) {
  ZARN *h = zarn_easy_init();
  memset(s, 0, sizeof *s);
  s->handle = h;
  zarn_easy_setopt(h, ZARNOPT_URL, url);
  zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, misbehave);
  zarn_easy_setopt(h, ZARNOPT_WRITEDATA, s);
  /* Small reads, so that the body comes in many callback calls. */
  zarn_easy_setopt(h, ZARNOPT_BUFFERSIZE, 1024L);
  return h;
}

/* The handle is freed once the perform returns; nothing is called after. */
static void cleanup_inside_a_callback_is_deferred(const char *url) {
  struct state s;
  ZARN *h = handle_for(url, &s);
  s.what = CLEANUP;
  CHECK_CODE(ZARNE_ABORTED_BY_CALLBACK, zarn_easy_perform(h));
  CHECK_CODE(1, s.calls);
  CHECK_CODE(0, s.calls_after);
  /* h is gone now: under AddressSanitizer any use of it would be reported. */
}

/* The running transfer keeps its options: the rest of the body still comes
   to this callback, not to the default writer. */
static void reset_inside_a_callback_changes_nothing(const char *url, size_t size) {
  struct state s;
  ZARN *h = handle_for(url, &s);
  s.what = RESET;
  CHECK_CODE(ZARNE_OK, zarn_easy_perform(h));
  CHECK_CODE(size, s.bytes);
  CHECK(s.calls_after > 0);
  zarn_easy_cleanup(h);
}

static void setopt_and_perform_inside_a_callback_are_refused(const char *url, size_t size) {
  struct state s;
  ZARN *h = handle_for(url, &s);
  char *effective = NULL;
  s.what = SETOPT_AND_PERFORM;
  CHECK_CODE(ZARNE_OK, zarn_easy_perform(h));
  CHECK_CODE(ZARNE_RECURSIVE_API_CALL, s.inner_setopt);
  CHECK_CODE(ZARNE_RECURSIVE_API_CALL, s.inner_perform);
  CHECK_CODE(size, s.bytes);
  zarn_easy_getinfo(h, ZARNINFO_EFFECTIVE_URL, &effective);
  CHECK(effective && strcmp(effective, url) == 0);
  /* After the perform, options may be set again. */
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(h, ZARNOPT_URL, url));
  zarn_easy_cleanup(h);
}

struct paused {
  ZARN *handle;
  int paused_once;
  size_t bytes;
};

static size_t pause_first(char *data, size_t size, size_t count, void *userdata) {
  struct paused *p = (struct paused *)userdata;
  (void)data;
  if (!p->paused_once) {
    p->paused_once = 1;
    return ZARN_WRITEFUNC_PAUSE;  /* the same data comes again once resumed */
  }
  p->bytes += size * count;
  return size * count;
}

static void *resume_later(void *arg) {
  struct paused *p = (struct paused *)arg;
  struct timespec pause_length = {0, 200 * 1000 * 1000};
  nanosleep(&pause_length, NULL);
  zarn_easy_pause(p->handle, ZARNPAUSE_CONT);
  return NULL;
}

/* zarn_easy_pause is the one call meant for another thread. */
static void pause_resumed_from_another_thread(const char *url, size_t size) {
  struct paused p;
  pthread_t thread;
  memset(&p, 0, sizeof p);
  p.handle = zarn_easy_init();
  zarn_easy_setopt(p.handle, ZARNOPT_URL, url);
  zarn_easy_setopt(p.handle, ZARNOPT_WRITEFUNCTION, pause_first);
  zarn_easy_setopt(p.handle, ZARNOPT_WRITEDATA, &p);
  zarn_easy_setopt(p.handle, ZARNOPT_TIMEOUT, 30L);
  CHECK_CODE(0, pthread_create(&thread, NULL, resume_later, &p));
  CHECK_CODE(ZARNE_OK, zarn_easy_perform(p.handle));
  pthread_join(thread, NULL);
  CHECK_CODE(size, p.bytes);
  zarn_easy_cleanup(p.handle);
}

static size_t pause_always(char *data, size_t size, size_t count, void *userdata) {
  (void)data;
  (void)size;
  (void)count;
  (void)userdata;
  return ZARN_WRITEFUNC_PAUSE;
}

/* Bytes held back by a pause still count as received when the time runs out. */
static void pause_ended_by_the_time_out_names_the_held_bytes(const char *url) {
  ZARN *h = zarn_easy_init();
  char error[ZARN_ERROR_SIZE] = "";
  long received = 0;
  const char *with;
  zarn_easy_setopt(h, ZARNOPT_URL, url);
  zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, pause_always);
  zarn_easy_setopt(h, ZARNOPT_ERRORBUFFER, error);
  zarn_easy_setopt(h, ZARNOPT_TIMEOUT_MS, 300L);
  CHECK_CODE(ZARNE_OPERATION_TIMEDOUT, zarn_easy_perform(h));
  with = strstr(error, " with ");
  CHECK(with != NULL);
  if (with) received = atol(with + 6);
  CHECK(received > 0);
  zarn_easy_cleanup(h);
}

int main(int argc, char **argv) {
  size_t size;
  if (argc != 3) return 2;
  size = (size_t)atol(argv[2]);
  zarn_global_init(ZARN_GLOBAL_DEFAULT);
  cleanup_inside_a_callback_is_deferred(argv[1]);
  reset_inside_a_callback_changes_nothing(argv[1], size);
  setopt_and_perform_inside_a_callback_are_refused(argv[1], size);
  pause_resumed_from_another_thread(argv[1], size);
  pause_ended_by_the_time_out_names_the_held_bytes(argv[1]);
  zarn_global_cleanup();
  return capi_failures;
}
