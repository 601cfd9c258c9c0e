/* A multi handle misused the way a hurried C program misuses it: easy
   handles cleaned up while the multi still holds them (queued, running,
   finished with their message unread, from another transfer's callback),
   multi calls from inside every kind of callback, the multi cleaned up
   with transfers in the middle of a wait, a finished handle added again,
   and the codes of every entry point for what it refuses. The sanitizers
   watch for what a crash would not show. Arguments: a URL of a body of
   several hundred kilobytes, its size, and a URL of a small body. */
#define _XOPEN_SOURCE 700
#include <zarn/zarn.h>

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "check.h"

static const char *big_url, *small_url;
static char self_url[PATH_MAX + 16]; /* this program, as a local file */
static size_t big_size;

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

struct state {
  ZARN *handle;
  ZARNM *multi;
  ZARN *victims[2];        /* what the callback cleans up, when set */
  int *victim_calls[2];    /* their callback counts, from then on */
  int calls;
  size_t bytes;
  ZARNMcode inside[4];     /* what multi calls from inside returned */
  ZARNcode inner_setopt;
};

static size_t count_bytes(char *data, size_t size, size_t count, void *userdata) {
  struct state *s = (struct state *)userdata;
  (void)data;
  ++s->calls;
  s->bytes += size * count;
  return size * count;
}

static ZARN *handle_for(const char *url, struct state *s, zarn_write_callback write) {
  ZARN *h = zarn_easy_init();
  memset(s, 0, sizeof *s);
  s->handle = h;
  zarn_easy_setopt(h, ZARNOPT_URL, url);
  zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, write ? write : count_bytes);
  zarn_easy_setopt(h, ZARNOPT_WRITEDATA, s);
  zarn_easy_setopt(h, ZARNOPT_BUFFERSIZE, 1024L);
  return h;
}

/* Drives the multi until nothing runs or `seconds` pass; the running count. */
static int drive(ZARNM *multi, double seconds) {
  int running = 1;
  double give_up = now_seconds() + seconds;
  while (running > 0 && now_seconds() < give_up) {
    CHECK_CODE(ZARNM_OK, zarn_multi_perform(multi, &running));
    if (running > 0) CHECK_CODE(ZARNM_OK, zarn_multi_poll(multi, 200, NULL));
  }
  return running;
}

/* Drives until `s` has seen bytes, so that its transfer is mid-way. */
static void drive_until_started(ZARNM *multi, struct state *s) {
  int running = 1;
  double give_up = now_seconds() + 20;
  while (s->bytes == 0 && running > 0 && now_seconds() < give_up) {
    CHECK_CODE(ZARNM_OK, zarn_multi_perform(multi, &running));
    if (s->bytes == 0) zarn_multi_poll(multi, 100, NULL);
  }
  CHECK(s->bytes > 0);
}

/* ------------------------------------------------------------ the codes */

static int never_called_socket(ZARN *e, int fd, int what, void *u, void *p) {
  (void)e, (void)fd, (void)what, (void)u, (void)p;
  return 0;
}

static void codes_of_what_is_refused(void) {
  ZARNM *multi = zarn_multi_init(), *other = zarn_multi_init();
  ZARN *easy = zarn_easy_init();
  int running = -1, left = -1;
  CHECK_CODE(ZARNM_BAD_HANDLE, zarn_multi_cleanup(NULL));
  CHECK_CODE(ZARNM_BAD_HANDLE, zarn_multi_add_handle(NULL, easy));
  CHECK_CODE(ZARNM_BAD_HANDLE, zarn_multi_remove_handle(NULL, easy));
  CHECK_CODE(ZARNM_BAD_HANDLE, zarn_multi_perform(NULL, &running));
  CHECK_CODE(ZARNM_BAD_HANDLE, zarn_multi_poll(NULL, 0, NULL));
  CHECK_CODE(ZARNM_BAD_HANDLE, zarn_multi_wakeup(NULL));
  CHECK_CODE(ZARNM_BAD_HANDLE, zarn_multi_socket_action(NULL, ZARN_SOCKET_TIMEOUT, 0, &running));
  CHECK_CODE(ZARNM_BAD_HANDLE, zarn_multi_assign(NULL, 0, NULL));
  CHECK_CODE(ZARNM_BAD_HANDLE, zarn_multi_setopt(NULL, ZARNMOPT_MAX_TOTAL_CONNECTIONS, 1L));
  CHECK(zarn_multi_info_read(NULL, &left) == NULL);
  CHECK_CODE(ZARNM_BAD_EASY_HANDLE, zarn_multi_add_handle(multi, NULL));
  CHECK_CODE(ZARNM_BAD_EASY_HANDLE, zarn_multi_remove_handle(multi, NULL));
  CHECK_CODE(ZARNM_BAD_EASY_HANDLE, zarn_multi_remove_handle(multi, easy)); /* not in it */
  CHECK_CODE(ZARNM_BAD_FUNCTION_ARGUMENT, zarn_multi_perform(multi, NULL));
  CHECK_CODE(ZARNM_BAD_FUNCTION_ARGUMENT, zarn_multi_socket_action(multi, ZARN_SOCKET_TIMEOUT, 0, NULL));
  CHECK_CODE(ZARNM_UNKNOWN_OPTION, zarn_multi_setopt(multi, (ZARNMoption)4242, 0L));
  CHECK_CODE(ZARNM_BAD_FUNCTION_ARGUMENT, zarn_multi_setopt(multi, ZARNMOPT_MAX_HOST_CONNECTIONS, -1L));

  CHECK_CODE(ZARNM_OK, zarn_multi_add_handle(multi, easy));
  CHECK_CODE(ZARNM_ADDED_ALREADY, zarn_multi_add_handle(multi, easy));
  CHECK_CODE(ZARNM_BAD_EASY_HANDLE, zarn_multi_add_handle(other, easy));
  CHECK_CODE(ZARNM_BAD_EASY_HANDLE, zarn_multi_remove_handle(other, easy));
  CHECK_CODE(ZARNE_BAD_FUNCTION_ARGUMENT, zarn_easy_perform(easy));
  CHECK_CODE(ZARNM_OK, zarn_multi_remove_handle(multi, easy));
  CHECK_CODE(ZARNM_BAD_EASY_HANDLE, zarn_multi_remove_handle(multi, easy));

  /* An event loop before any transfer, with a descriptor it made up, and
     a timer nobody asked for. */
  zarn_multi_setopt(multi, ZARNMOPT_SOCKETFUNCTION, never_called_socket);
  CHECK_CODE(ZARNM_BAD_SOCKET, zarn_multi_socket_action(multi, 0, ZARN_CSELECT_IN, &running));
  CHECK_CODE(ZARNM_BAD_SOCKET, zarn_multi_socket_action(multi, -7, 0, &running));
  CHECK_CODE(ZARNM_BAD_SOCKET, zarn_multi_assign(multi, 0, &running));
  CHECK_CODE(ZARNM_OK, zarn_multi_socket_action(multi, ZARN_SOCKET_TIMEOUT, 0, &running));
  CHECK_CODE(0, running);
  CHECK(zarn_multi_info_read(multi, &left) == NULL);
  CHECK_CODE(0, left);

  for (int code = ZARNM_OK; code <= ZARNM_LAST + 1; ++code) {
    const char *text = zarn_multi_strerror((ZARNMcode)code);
    CHECK(text != NULL && text[0] != '\0');
  }
  zarn_easy_cleanup(easy);
  CHECK_CODE(ZARNM_OK, zarn_multi_cleanup(multi));
  CHECK_CODE(ZARNM_OK, zarn_multi_cleanup(other));
}

/* ----------------------------------- easy handles cleaned up in a multi */

/* Outside any callback, a handle of each state is cleaned up without being
   removed first: queued, running mid-way, finished with its message
   unread. The multi lets go of each at once: no callback of theirs runs
   again, no message names them, and the others finish. */
static void handles_cleaned_up_while_the_multi_holds_them(void) {
  struct state slow, queued, finished, kept;
  ZARNM *multi = zarn_multi_init();
  ZARN *h_slow = handle_for(big_url, &slow, NULL);
  ZARN *h_finished = handle_for(small_url, &finished, NULL);
  ZARN *h_kept = handle_for(small_url, &kept, NULL);
  const zarn_multi_message *msg;
  int running = 0, left = 0, calls;
  zarn_easy_setopt(h_slow, ZARNOPT_MAX_RECV_SPEED_LARGE, (zarn_off_t)20000);
  zarn_multi_add_handle(multi, h_slow);
  zarn_multi_add_handle(multi, h_finished);
  drive_until_started(multi, &slow);
  /* Let the small one finish; its message stays unread. */
  for (int i = 0; i < 200 && finished.bytes == 0; ++i) {
    zarn_multi_perform(multi, &running);
    zarn_multi_poll(multi, 50, NULL);
  }
  CHECK(finished.bytes > 0);
  zarn_multi_perform(multi, &running);
  /* The last comes in behind a limit of one running transfer... */
  zarn_multi_setopt(multi, ZARNMOPT_MAX_TOTAL_CONNECTIONS, 1L);
  zarn_multi_add_handle(multi, handle_for(small_url, &queued, NULL));
  zarn_multi_add_handle(multi, h_kept);
  calls = slow.calls;
  zarn_easy_cleanup(h_slow);
  zarn_easy_cleanup(queued.handle);
  zarn_easy_cleanup(h_finished);
  /* ...and, with the slow one gone, runs at once. */
  CHECK_CODE(0, drive(multi, 20));
  CHECK_CODE(calls, slow.calls);
  CHECK_CODE(0, queued.calls);
  while ((msg = zarn_multi_info_read(multi, &left)) != NULL) CHECK(msg->handle == h_kept);
  CHECK(kept.bytes > 0);
  zarn_multi_remove_handle(multi, h_kept);
  zarn_easy_cleanup(h_kept);
  CHECK_CODE(ZARNM_OK, zarn_multi_cleanup(multi));
}

/* From the first write callback of one transfer, the program cleans up
   other handles of the same multi: one not started yet, behind a limit;
   ones started in the same round but not run yet (the runner reads a local
   file, so its callback comes before they ran at all); ones in the middle
   of a wait. None of them calls back again, none reports, the runner
   ends well, and the share object they were attached to is free to go. */
static size_t clean_up_victims(char *data, size_t size, size_t count, void *userdata) {
  struct state *s = (struct state *)userdata;
  for (int i = 0; i < 2; ++i) {
    if (!s->victims[i]) continue;
    zarn_easy_cleanup(s->victims[i]);
    s->victims[i] = NULL;
    *s->victim_calls[i] = 0;
  }
  return count_bytes(data, size, count, userdata);
}

static void other_handles_cleaned_up_from_a_callback(void) {
  enum { BEHIND_A_LIMIT, NOT_RUN_YET, MID_WAIT };
  for (int how = BEHIND_A_LIMIT; how <= MID_WAIT; ++how) {
    const int victims_first = how == MID_WAIT, local_runner = how == NOT_RUN_YET;
    struct state runner, victim[2];
    ZARNM *multi = zarn_multi_init();
    ZARNSH *share = zarn_share_init();
    ZARN *h = NULL, *v[2];
    const zarn_multi_message *msg;
    int left, done = 0;
    zarn_share_setopt(share, ZARNSHOPT_SHARE, (long)ZARN_LOCK_DATA_DNS);
    for (int i = 0; i < 2; ++i) {
      v[i] = handle_for(victims_first ? big_url : small_url, &victim[i], NULL);
      zarn_easy_setopt(v[i], ZARNOPT_SHARE, share);
      if (how == MID_WAIT) zarn_easy_setopt(v[i], ZARNOPT_MAX_RECV_SPEED_LARGE, (zarn_off_t)20000);
    }
    if (victims_first) { /* the victims run first and are waiting */
      zarn_multi_add_handle(multi, v[0]);
      zarn_multi_add_handle(multi, v[1]);
      drive_until_started(multi, &victim[0]);
    }
    h = handle_for(local_runner ? self_url : big_url, &runner, clean_up_victims);
    for (int i = 0; i < 2; ++i) {
      runner.victims[i] = v[i];
      runner.victim_calls[i] = &victim[i].calls;
    }
    if (how == BEHIND_A_LIMIT) zarn_multi_setopt(multi, ZARNMOPT_MAX_TOTAL_CONNECTIONS, 1L);
    zarn_multi_add_handle(multi, h);
    if (!victims_first) {
      zarn_multi_add_handle(multi, v[0]);
      zarn_multi_add_handle(multi, v[1]);
    }
    CHECK_CODE(0, drive(multi, 30));
    CHECK(runner.bytes > 0);
    if (!local_runner) CHECK_CODE(big_size, runner.bytes);
    for (int i = 0; i < 2; ++i) CHECK_CODE(0, victim[i].calls);
    while ((msg = zarn_multi_info_read(multi, &left)) != NULL) {
      CHECK(msg->handle == h);
      CHECK_CODE(ZARNE_OK, msg->result);
      ++done;
    }
    CHECK_CODE(1, done);
    CHECK_CODE(ZARNSHE_OK, zarn_share_cleanup(share));
    zarn_multi_remove_handle(multi, h);
    zarn_easy_cleanup(h);
    CHECK_CODE(ZARNM_OK, zarn_multi_cleanup(multi));
  }
}

/* ---------------------------------------- multi calls from its callbacks */

static size_t call_the_multi(char *data, size_t size, size_t count, void *userdata) {
  struct state *s = (struct state *)userdata;
  int running;
  if (s->calls == 0) {
    s->inside[0] = zarn_multi_remove_handle(s->multi, s->handle);
    s->inside[1] = zarn_multi_perform(s->multi, &running);
    s->inside[2] = zarn_multi_cleanup(s->multi);
    s->inside[3] = zarn_multi_poll(s->multi, 0, NULL);
    s->inner_setopt = zarn_easy_setopt(s->handle, ZARNOPT_URL, "http://127.0.0.1:1/");
    zarn_easy_reset(s->handle); /* ignored: the transfer keeps its options */
  }
  return count_bytes(data, size, count, userdata);
}

static void multi_calls_from_a_write_callback_are_refused(void) {
  struct state s;
  ZARNM *multi = zarn_multi_init();
  ZARN *h = handle_for(big_url, &s, call_the_multi);
  const zarn_multi_message *msg;
  s.multi = multi;
  zarn_multi_add_handle(multi, h);
  CHECK_CODE(0, drive(multi, 30));
  for (int i = 0; i < 4; ++i) CHECK_CODE(ZARNM_RECURSIVE_API_CALL, s.inside[i]);
  CHECK_CODE(ZARNE_RECURSIVE_API_CALL, s.inner_setopt);
  CHECK_CODE(big_size, s.bytes);
  msg = zarn_multi_info_read(multi, NULL);
  CHECK(msg != NULL && msg->handle == h && msg->result == ZARNE_OK);
  zarn_multi_remove_handle(multi, h);
  zarn_easy_cleanup(h);
  CHECK_CODE(ZARNM_OK, zarn_multi_cleanup(multi));
}

/* The event loop's callbacks: the socket function tags each new descriptor
   with zarn_multi_assign and checks the tag comes back; both try the calls
   that would change the multi under them. */
struct loop {
  ZARNM *multi;
  ZARN *extra;
  int fds[64];
  short events[64];
  int count;
  long timer_ms;
  int assign_failed, tag_lost, remove_allowed, timer_calls_allowed;
  int last_fd; /* one it was told of, for after the end */
};

static int loop_socket(ZARN *easy, int fd, int what, void *userp, void *socketp) {
  struct loop *l = (struct loop *)userp;
  int i = 0;
  while (i < l->count && l->fds[i] != fd) ++i;
  if (zarn_multi_remove_handle(l->multi, easy) != ZARNM_RECURSIVE_API_CALL) ++l->remove_allowed;
  if (what == ZARN_POLL_REMOVE) {
    if (i < l->count) {
      --l->count;
      l->fds[i] = l->fds[l->count];
      l->events[i] = l->events[l->count];
    }
    return 0;
  }
  l->last_fd = fd;
  if (i == l->count) {
    if (socketp != NULL) ++l->tag_lost;
    if (zarn_multi_assign(l->multi, fd, &l->fds[0]) != ZARNM_OK) ++l->assign_failed;
    if (l->count < 64) ++l->count;
  } else if (socketp != &l->fds[0]) {
    ++l->tag_lost;
  }
  l->fds[i] = fd;
  l->events[i] = (short)(((what & ZARN_POLL_IN) ? POLLIN : 0) | ((what & ZARN_POLL_OUT) ? POLLOUT : 0));
  return 0;
}

static int loop_timer(ZARNM *multi, long timeout_ms, void *userp) {
  struct loop *l = (struct loop *)userp;
  l->timer_ms = timeout_ms;
  if (zarn_multi_add_handle(multi, l->extra) != ZARNM_RECURSIVE_API_CALL) ++l->timer_calls_allowed;
  if (zarn_multi_cleanup(multi) != ZARNM_RECURSIVE_API_CALL) ++l->timer_calls_allowed;
  return 0;
}

static void event_loop_callbacks(void) {
  struct state a, b, extra;
  struct loop l;
  ZARNM *multi = zarn_multi_init();
  ZARN *ha = handle_for(big_url, &a, NULL), *hb = handle_for(small_url, &b, NULL);
  int running = 1;
  double give_up = now_seconds() + 30;
  memset(&l, 0, sizeof l);
  l.multi = multi;
  l.timer_ms = -1;
  l.extra = handle_for(small_url, &extra, NULL);
  zarn_multi_setopt(multi, ZARNMOPT_SOCKETFUNCTION, loop_socket);
  zarn_multi_setopt(multi, ZARNMOPT_SOCKETDATA, &l);
  zarn_multi_setopt(multi, ZARNMOPT_TIMERFUNCTION, loop_timer);
  zarn_multi_setopt(multi, ZARNMOPT_TIMERDATA, &l);
  CHECK_CODE(ZARNM_OK, zarn_multi_add_handle(multi, ha));
  CHECK_CODE(ZARNM_OK, zarn_multi_add_handle(multi, hb));
  CHECK_CODE(ZARNM_OK, zarn_multi_socket_action(multi, ZARN_SOCKET_TIMEOUT, 0, &running));
  while (running > 0 && now_seconds() < give_up) {
    struct pollfd fds[64];
    int count = l.count, ready;
    for (int i = 0; i < count; ++i) {
      fds[i].fd = l.fds[i];
      fds[i].events = l.events[i];
      fds[i].revents = 0;
    }
    ready = poll(fds, (nfds_t)count, l.timer_ms < 0 ? 200 : (int)l.timer_ms);
    if (ready <= 0) {
      CHECK_CODE(ZARNM_OK, zarn_multi_socket_action(multi, ZARN_SOCKET_TIMEOUT, 0, &running));
      continue;
    }
    for (int i = 0; i < count; ++i)
      if (fds[i].revents)
        zarn_multi_socket_action(multi, fds[i].fd, ZARN_CSELECT_IN | ZARN_CSELECT_OUT, &running);
  }
  CHECK_CODE(0, running);
  CHECK_CODE(big_size, a.bytes);
  CHECK(b.bytes > 0);
  CHECK_CODE(0, l.assign_failed);
  CHECK_CODE(0, l.tag_lost);
  CHECK_CODE(0, l.remove_allowed);
  CHECK_CODE(0, l.timer_calls_allowed);
  CHECK_CODE(0, l.count); /* every descriptor it was given was taken back */
  CHECK_CODE(ZARNM_BAD_SOCKET, zarn_multi_socket_action(multi, l.last_fd, ZARN_CSELECT_IN, &running));
  CHECK_CODE(ZARNM_OK, zarn_multi_socket_action(multi, ZARN_SOCKET_TIMEOUT, 0, &running));
  CHECK_CODE(0, running);
  CHECK_CODE(-1, l.timer_ms); /* nothing left to time */
  zarn_multi_remove_handle(multi, ha);
  zarn_multi_remove_handle(multi, hb);
  zarn_easy_cleanup(ha);
  zarn_easy_cleanup(hb);
  zarn_easy_cleanup(l.extra);
  CHECK_CODE(ZARNM_OK, zarn_multi_cleanup(multi));
}

/* ------------------------------------- cleaned up with transfers running */

static void multi_cleaned_up_mid_wait(void) {
  struct state s[3];
  ZARN *h[3];
  ZARNM *multi = zarn_multi_init();
  for (int i = 0; i < 3; ++i) {
    h[i] = handle_for(big_url, &s[i], NULL);
    zarn_easy_setopt(h[i], ZARNOPT_MAX_RECV_SPEED_LARGE, (zarn_off_t)20000);
    zarn_multi_add_handle(multi, h[i]);
  }
  drive_until_started(multi, &s[0]);
  CHECK_CODE(ZARNE_OK, zarn_easy_pause(h[2], ZARNPAUSE_ALL)); /* a paused one unwinds too */
  CHECK_CODE(ZARNM_OK, zarn_multi_cleanup(multi));
  /* The handles are on their own again: one transfers alone, fully. */
  zarn_easy_setopt(h[1], ZARNOPT_MAX_RECV_SPEED_LARGE, (zarn_off_t)0);
  zarn_easy_pause(h[1], ZARNPAUSE_CONT);
  s[1].bytes = 0;
  CHECK_CODE(ZARNE_OK, zarn_easy_perform(h[1]));
  CHECK_CODE(big_size, s[1].bytes);
  for (int i = 0; i < 3; ++i) zarn_easy_cleanup(h[i]);
}

/* ------------------------------------------- a finished handle again */

/* A transfer removed mid-way reports its end through the debug function,
   which cleans its own handle up: the multi frees it once it has left. */
static int cleaned_itself;

static int clean_up_self_when_told(ZARN *h, zarn_infotype type, char *text, size_t n, void *user) {
  struct state *s = (struct state *)user;
  (void)type, (void)text, (void)n;
  if (s->victims[0] && !cleaned_itself) {
    cleaned_itself = 1;
    zarn_easy_cleanup(h);
  }
  return 0;
}

static void handle_cleaned_up_by_its_callback_while_removed(void) {
  struct state s;
  ZARNM *multi = zarn_multi_init();
  ZARN *h = handle_for(big_url, &s, NULL);
  zarn_easy_setopt(h, ZARNOPT_MAX_RECV_SPEED_LARGE, (zarn_off_t)20000);
  zarn_easy_setopt(h, ZARNOPT_VERBOSE, 1L);
  zarn_easy_setopt(h, ZARNOPT_DEBUGFUNCTION, clean_up_self_when_told);
  zarn_easy_setopt(h, ZARNOPT_DEBUGDATA, &s);
  zarn_multi_add_handle(multi, h);
  drive_until_started(multi, &s);
  s.victims[0] = h; /* armed */
  CHECK_CODE(ZARNM_OK, zarn_multi_remove_handle(multi, h));
  CHECK(cleaned_itself); /* on its way out */
  CHECK_CODE(ZARNM_OK, zarn_multi_cleanup(multi));
}

static void finished_handle_added_again_reuses_its_connection(void) {
  struct state s;
  ZARNM *multi = zarn_multi_init();
  ZARN *h = handle_for(small_url, &s, NULL);
  const zarn_multi_message *msg;
  long connects = -1;
  for (int round = 0; round < 2; ++round) {
    CHECK_CODE(ZARNM_OK, zarn_multi_add_handle(multi, h));
    CHECK_CODE(0, drive(multi, 20));
    CHECK_CODE(ZARNM_ADDED_ALREADY, zarn_multi_add_handle(multi, h));
    msg = zarn_multi_info_read(multi, NULL);
    CHECK(msg != NULL && msg->handle == h && msg->result == ZARNE_OK);
    CHECK_CODE(ZARNM_OK, zarn_multi_remove_handle(multi, h));
  }
  zarn_easy_getinfo(h, ZARNINFO_NUM_CONNECTS, &connects);
  CHECK_CODE(0, connects);
  zarn_easy_cleanup(h);
  CHECK_CODE(ZARNM_OK, zarn_multi_cleanup(multi));
}

/* Messages come in the order the transfers ended; one whose handle was
   removed is gone, and `left` counts only the rest. */
static void messages_of_removed_handles_go(void) {
  struct state s[3];
  ZARN *h[3];
  ZARNM *multi = zarn_multi_init();
  const zarn_multi_message *msg;
  int left = -1, first;
  zarn_multi_setopt(multi, ZARNMOPT_MAX_TOTAL_CONNECTIONS, 1L); /* in order */
  for (int i = 0; i < 3; ++i) {
    h[i] = handle_for(small_url, &s[i], NULL);
    zarn_multi_add_handle(multi, h[i]);
  }
  CHECK_CODE(0, drive(multi, 20));
  zarn_multi_remove_handle(multi, h[1]);
  msg = zarn_multi_info_read(multi, &left);
  CHECK(msg != NULL);
  first = msg && msg->handle == h[0];
  CHECK(first);
  CHECK_CODE(1, left);
  msg = zarn_multi_info_read(multi, &left);
  CHECK(msg != NULL && msg->handle == h[2]);
  CHECK_CODE(0, left);
  CHECK(zarn_multi_info_read(multi, &left) == NULL);
  CHECK_CODE(0, left);
  for (int i = 0; i < 3; ++i) zarn_easy_cleanup(h[i]);
  CHECK_CODE(ZARNM_OK, zarn_multi_cleanup(multi));
}

/* ------------------------------------------ a share under a multi */

/* Every lock the share's functions are told of is released before the same
   kind is locked again (transfers of a multi share one thread: a lock held
   across a wait would hang the next one), each with the handle using it. */
struct lock_record {
  int depth[ZARN_LOCK_DATA_LAST];
  long locks[ZARN_LOCK_DATA_LAST];
  int nested, unbalanced, no_handle;
};

static void record_lock(ZARN *h, zarn_lock_data data, zarn_lock_access access, void *user) {
  struct lock_record *r = (struct lock_record *)user;
  (void)access;
  if (!h) ++r->no_handle;
  if (r->depth[data]++ > 0) ++r->nested;
  ++r->locks[data];
}

static void record_unlock(ZARN *h, zarn_lock_data data, void *user) {
  struct lock_record *r = (struct lock_record *)user;
  (void)h;
  if (--r->depth[data] < 0) ++r->unbalanced;
}

static void share_locks_pair_up_under_a_multi(void) {
  enum { HANDLES = 8 };
  struct state s[HANDLES];
  ZARN *h[HANDLES];
  struct lock_record record;
  ZARNM *multi = zarn_multi_init();
  ZARNSH *share = zarn_share_init();
  const zarn_lock_data kinds[] = {ZARN_LOCK_DATA_COOKIE, ZARN_LOCK_DATA_DNS,
                                  ZARN_LOCK_DATA_SSL_SESSION, ZARN_LOCK_DATA_CONNECT};
  long connects = 0;
  memset(&record, 0, sizeof record);
  for (int k = 0; k < 4; ++k) zarn_share_setopt(share, ZARNSHOPT_SHARE, (long)kinds[k]);
  zarn_share_setopt(share, ZARNSHOPT_LOCKFUNC, record_lock);
  zarn_share_setopt(share, ZARNSHOPT_UNLOCKFUNC, record_unlock);
  zarn_share_setopt(share, ZARNSHOPT_USERDATA, &record);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < HANDLES; ++i) {
      h[i] = handle_for(i % 2 ? big_url : small_url, &s[i], NULL);
      zarn_easy_setopt(h[i], ZARNOPT_SHARE, share);
      zarn_easy_setopt(h[i], ZARNOPT_COOKIEFILE, "");
      zarn_multi_add_handle(multi, h[i]);
    }
    CHECK_CODE(0, drive(multi, 30));
    CHECK_CODE(ZARNSHE_IN_USE, zarn_share_cleanup(share));
    for (int i = 0; i < HANDLES; ++i) {
      long c = 0;
      CHECK(i % 2 ? s[i].bytes == big_size : s[i].bytes > 0);
      zarn_easy_getinfo(h[i], ZARNINFO_NUM_CONNECTS, &c);
      if (round == 1) connects += c;
      zarn_easy_cleanup(h[i]); /* still in the multi: it lets go */
    }
  }
  /* The second round found the first one's connections in the share. */
  CHECK_CODE(0, connects);
  CHECK_CODE(ZARNSHE_OK, zarn_share_cleanup(share));
  CHECK_CODE(ZARNM_OK, zarn_multi_cleanup(multi));
  CHECK_CODE(0, record.nested);
  CHECK_CODE(0, record.unbalanced);
  CHECK_CODE(0, record.no_handle);
  for (int k = 0; k < ZARN_LOCK_DATA_LAST; ++k) CHECK_CODE(0, record.depth[k]);
  CHECK(record.locks[ZARN_LOCK_DATA_CONNECT] > 0);
  CHECK(record.locks[ZARN_LOCK_DATA_COOKIE] > 0);
}

/* ------------------------------------------------ wake-ups from a thread */

static void *wake_often(void *multi) {
  for (int i = 0; i < 2000; ++i) zarn_multi_wakeup((ZARNM *)multi);
  return NULL;
}

static void wakeups_from_a_thread_during_transfers(void) {
  struct state s;
  ZARNM *multi = zarn_multi_init();
  ZARN *h = handle_for(big_url, &s, NULL);
  pthread_t thread;
  zarn_multi_add_handle(multi, h);
  pthread_create(&thread, NULL, wake_often, multi);
  CHECK_CODE(0, drive(multi, 30));
  pthread_join(thread, NULL);
  CHECK_CODE(big_size, s.bytes);
  zarn_multi_remove_handle(multi, h);
  zarn_easy_cleanup(h);
  CHECK_CODE(ZARNM_OK, zarn_multi_cleanup(multi));
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  big_url = argv[1];
  big_size = (size_t)atol(argv[2]);
  small_url = argv[3];
  strcpy(self_url, "file://");
  if (!realpath(argv[0], self_url + 7)) return 2;
  zarn_global_init(ZARN_GLOBAL_DEFAULT);
  codes_of_what_is_refused();
  handles_cleaned_up_while_the_multi_holds_them();
  other_handles_cleaned_up_from_a_callback();
  multi_calls_from_a_write_callback_are_refused();
  event_loop_callbacks();
  multi_cleaned_up_mid_wait();
  handle_cleaned_up_by_its_callback_while_removed();
  finished_handle_added_again_reuses_its_connection();
  messages_of_removed_handles_go();
  share_locks_pair_up_under_a_multi();
  wakeups_from_a_thread_during_transfers();
  zarn_global_cleanup();
  return capi_failures;
}
