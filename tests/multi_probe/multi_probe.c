/* Drives libzarn's multi interface the way a C program would, for the
 * integration tests:
 *   multi_probe poll OUTDIR URL...      every URL at once, perform + poll loop
 *   multi_probe events OUTDIR URL...    the same from an event loop of its own
 *   multi_probe epoll OUTDIR URL...     one at a time, each on a new connection,
 *                                       from an epoll loop (which, unlike poll,
 *                                       forgets a descriptor when it is closed);
 *                                       prints "timeouts N": waits that ended
 *                                       by the library's timer, not an event
 *   multi_probe remove URL_SLOW URL     removes the first transfer mid-way
 *   multi_probe wakeup                  a second thread ends a long poll
 *   multi_probe h2 CAFILE PAUSED OUTDIR URL...
 *                                       every URL at once over HTTP/2; transfer
 *                                       number PAUSED (-1: none) pauses at its
 *                                       first bytes until all others are done;
 *                                       prints "connects N" (all transfers)
 * Bodies go to OUTDIR/<index>; each finished transfer prints
 * "done <index> <result>". */
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zarn/zarn.h>

/* Runs transfers through one multi handle in the mode main picks from argv. The poll, events and
   epoll modes get their handles from setup; each loop drives the library until nothing runs or a
   deadline passes, while report_done prints and counts the finished transfers. In the event-driven
   modes the library calls back into on_timer and a socket function, which leave their news in
   file-level variables that the loop reads before its next wait. The multi-URL modes exit with 0
   when every transfer finished, whatever its result, and with 4 when some did not. */
#define MAX_WATCHED 4096

struct body {
  FILE *file;
  long bytes;
};

/* Counts before writing, so bytes shows that data arrived even when there is no file. Without a
   file the data is dropped but reported as taken, which lets the transfer go on. */
static size_t write_body(char *data, size_t size, size_t count, void *user) {
  struct body *b = (struct body *)user;
  b->bytes += (long)(size * count);
  return b->file ? fwrite(data, size, count, b->file) : size * count;
}

/* The monotonic clock keeps the deadlines right when the system time is changed during a run. */
static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The handle keeps the pointer b for its write callback, so the body must stay at its address
   until the handle is cleaned up. */
static ZARN *make_easy(const char *url, struct body *b) {
  ZARN *easy = zarn_easy_init();
  zarn_easy_setopt(easy, ZARNOPT_URL, url);
  zarn_easy_setopt(easy, ZARNOPT_WRITEFUNCTION, write_body);
  zarn_easy_setopt(easy, ZARNOPT_WRITEDATA, b);
  zarn_easy_setopt(easy, ZARNOPT_PRIVATE, b);
  return easy;
}

static int index_of(ZARN **easies, int n, ZARN *easy) {
  for (int i = 0; i < n; ++i)
    if (easies[i] == easy) return i;
  return -1;
}

/* Empties the message queue and returns only what finished since the last call, so callers add the
   results up. A failed transfer counts as finished too; its error shows only in the printed
   result. */
static int report_done(ZARNM *multi, ZARN **easies, int n) {
  int finished = 0;
  const zarn_multi_message *msg;
  int left;
  while ((msg = zarn_multi_info_read(multi, &left)) != NULL) {
    if (msg->msg != ZARNMSG_DONE) continue;
    printf("done %d %d\n", index_of(easies, n, msg->handle), (int)msg->result);
    ++finished;
  }
  return finished;
}

/* URLs start at argv[3], so argc 5 means two transfers, numbered 0 and 1. Both arrays are
   allocated at full length first because the handles keep pointers into bodies. Returns the number
   of transfers, or -1 when a handle is not accepted or the check at the end fails. */
static int setup(int argc, char **argv, ZARNM **multi, ZARN ***easies, struct body **bodies) {
  int n = argc - 3;
  *multi = zarn_multi_init();
  *easies = calloc((size_t)n, sizeof **easies);
  *bodies = calloc((size_t)n, sizeof **bodies);
  for (int i = 0; i < n; ++i) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%d", argv[2], i);
    (*bodies)[i].file = fopen(path, "wb");
    (*easies)[i] = make_easy(argv[3 + i], &(*bodies)[i]);
    if (zarn_multi_add_handle(*multi, (*easies)[i]) != ZARNM_OK) return -1;
  }
  /* A handle in a multi is refused by zarn_easy_perform. */
  if (n > 0 && zarn_easy_perform((*easies)[0]) == ZARNE_OK) return -1;
  return n;
}

/* Each handle leaves the multi before it is cleaned up, and its file is closed only after that,
   since the write callback uses the file as long as the handle lives. */
static void teardown(ZARNM *multi, ZARN **easies, struct body *bodies, int n) {
  for (int i = 0; i < n; ++i) {
    zarn_multi_remove_handle(multi, easies[i]);
    zarn_easy_cleanup(easies[i]);
    if (bodies[i].file) fclose(bodies[i].file);
  }
  zarn_multi_cleanup(multi);
  free(easies);
  free(bodies);
}

static int run_poll(int argc, char **argv) {
  ZARNM *multi;
  ZARN **easies;
  struct body *bodies;
  int n = setup(argc, argv, &multi, &easies, &bodies);
  if (n < 0) return 2;
  /* running starts at 1 only to enter the loop; the first perform replaces it with the real
     number. */
  int running = 1, done = 0, most = 0;
  double give_up = now_seconds() + 120;
  while (running && now_seconds() < give_up) {
    if (zarn_multi_perform(multi, &running) != ZARNM_OK) return 3;
    if (running > most) most = running;
    done += report_done(multi, easies, n);
    if (running) zarn_multi_poll(multi, 1000, NULL);
  }
  /* Collects messages still queued when the loop ended; ones already read are not counted twice. */
  done += report_done(multi, easies, n);
  printf("most running %d\n", most);
  teardown(multi, easies, bodies, n);
  return done == n ? 0 : 4;
}

/* The event loop's own record of what libzarn asked it to watch. */
struct watched {
  int fd;
  short events;
};
/* Only the first watch_count entries are valid, in no particular order. */
static struct watched watch_list[MAX_WATCHED];
static int watch_count;
static int most_watched;
/* The last timeout the library asked for, in milliseconds; negative means no timer is set. */
static long timer_ms = -1;

/* Finds fd by a linear search; i equal to watch_count means it is not in the list yet. A known
   descriptor has its events replaced, not added to. */
static int on_socket(ZARN *easy, int fd, int what, void *userp, void *socketp) {
  (void)easy;
  (void)userp;
  (void)socketp;
  int i = 0;
  while (i < watch_count && watch_list[i].fd != fd) ++i;
  if (what == ZARN_POLL_REMOVE) {
    /* The last entry fills the gap: removing 5 from {5, 6, 7} leaves {7, 6}. An unknown descriptor
       is ignored. */
    if (i < watch_count) watch_list[i] = watch_list[--watch_count];
    return 0;
  }
  if (i == watch_count) {
    if (watch_count == MAX_WATCHED) return -1;
    ++watch_count;
    if (watch_count > most_watched) most_watched = watch_count;
  }
  watch_list[i].fd = fd;
  watch_list[i].events = (short)(((what & ZARN_POLL_IN) ? POLLIN : 0) | ((what & ZARN_POLL_OUT) ? POLLOUT : 0));
  return 0;
}

/* Only notes the value. The loop uses it as the timeout of its next wait, so a newer call simply
   replaces an older one. */
static int on_timer(ZARNM *multi, long timeout_ms, void *userp) {
  (void)multi;
  (void)userp;
  timer_ms = timeout_ms;
  return 0;
}

static int run_events(int argc, char **argv) {
  ZARNM *multi;
  ZARN **easies;
  struct body *bodies;
  int n = setup(argc, argv, &multi, &easies, &bodies);
  if (n < 0) return 2;
  zarn_multi_setopt(multi, ZARNMOPT_SOCKETFUNCTION, on_socket);
  zarn_multi_setopt(multi, ZARNMOPT_TIMERFUNCTION, on_timer);
  int running = 1, done = 0;
  /* The callbacks must be set by now: this first call gets the transfers going, and the loop
     learns of descriptors and timeouts only through them. */
  zarn_multi_socket_action(multi, ZARN_SOCKET_TIMEOUT, 0, &running);
  double give_up = now_seconds() + 120;
  while (running && now_seconds() < give_up) {
    struct pollfd fds[MAX_WATCHED];
    /* Polls a copy, because the socket_action calls below can run on_socket, which reorders and
       resizes watch_list. The count is kept for the same reason. */
    for (int i = 0; i < watch_count; ++i) fds[i] = (struct pollfd){watch_list[i].fd, watch_list[i].events, 0};
    int count = watch_count;
    /* With no timer set the wait is still capped at one second, so that the deadline gets checked. */
    int ready = poll(fds, (nfds_t)count, timer_ms < 0 ? 1000 : (int)timer_ms);
    if (ready == 0) {
      zarn_multi_socket_action(multi, ZARN_SOCKET_TIMEOUT, 0, &running);
    } else {
      for (int i = 0; i < count; ++i) {
        if (!fds[i].revents) continue;
        /* Errors and hang-ups are passed on beside readiness: POLLIN with POLLHUP becomes
           ZARN_CSELECT_IN with ZARN_CSELECT_ERR. */
        int events = ((fds[i].revents & POLLIN) ? ZARN_CSELECT_IN : 0) |
                     ((fds[i].revents & POLLOUT) ? ZARN_CSELECT_OUT : 0) |
                     ((fds[i].revents & (POLLERR | POLLHUP)) ? ZARN_CSELECT_ERR : 0);
        zarn_multi_socket_action(multi, fds[i].fd, events, &running);
      }
    }
    done += report_done(multi, easies, n);
  }
  done += report_done(multi, easies, n);
  printf("most watched %d\n", most_watched);
  teardown(multi, easies, bodies, n);
  return done == n ? 0 : 4;
}

/* Shared with the socket function. The variable's address also serves as the mark for descriptors
   already added. */
static int epoll_fd = -1;

/* Each descriptor as the socket function is told of it, as such loops do:
 * added when new, changed when known (socketp set), deleted on REMOVE. */
static int on_epoll_socket(ZARN *easy, int fd, int what, void *userp, void *socketp) {
  (void)easy;
  ZARNM *multi = (ZARNM *)userp;
  if (what == ZARN_POLL_REMOVE) {
    /* The result is ignored because epoll may have dropped the descriptor already when it was
       closed. */
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, NULL);
    return 0;
  }
  struct epoll_event ev = {0};
  ev.events = ((what & ZARN_POLL_IN) ? EPOLLIN : 0) | ((what & ZARN_POLL_OUT) ? EPOLLOUT : 0);
  ev.data.fd = fd;
  if (socketp) return epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : -1;
  /* Any non-null pointer would do here: it comes back as socketp on later calls for this
     descriptor and selects the MOD branch above. */
  zarn_multi_assign(multi, fd, &epoll_fd);
  return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : -1;
}

static int run_epoll(int argc, char **argv) {
  ZARNM *multi;
  ZARN **easies;
  struct body *bodies;
  int n = setup(argc, argv, &multi, &easies, &bodies);
  if (n < 0) return 2;
  /* Has to exist before the first socket_action, which may call the socket function and add to it. */
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  /* One transfer at a time, each closing its connection: the next socket
   * gets the number of the one just closed. */
  zarn_multi_setopt(multi, ZARNMOPT_MAX_TOTAL_CONNECTIONS, 1L);
  for (int i = 0; i < n; ++i) zarn_easy_setopt(easies[i], ZARNOPT_FORBID_REUSE, 1L);
  zarn_multi_setopt(multi, ZARNMOPT_SOCKETFUNCTION, on_epoll_socket);
  /* Hands the multi to on_epoll_socket as userp, which needs it for zarn_multi_assign. */
  zarn_multi_setopt(multi, ZARNMOPT_SOCKETDATA, multi);
  zarn_multi_setopt(multi, ZARNMOPT_TIMERFUNCTION, on_timer);
  int running = 1, done = 0, timeouts = 0;
  zarn_multi_socket_action(multi, ZARN_SOCKET_TIMEOUT, 0, &running);
  double give_up = now_seconds() + 60;
  while (running && now_seconds() < give_up) {
    /* At most 64 events are taken per wait; as the descriptors are level-triggered, the others are
       still reported next time. */
    struct epoll_event events[64];
    int ready = epoll_wait(epoll_fd, events, 64, timer_ms < 0 ? 1000 : (int)timer_ms);
    /* An interrupted wait (-1) is handled like an expired one, and the loop over events then has
       nothing to do. */
    if (ready <= 0) {
      ++timeouts;
      zarn_multi_socket_action(multi, ZARN_SOCKET_TIMEOUT, 0, &running);
    }
    for (int i = 0; i < ready; ++i) {
      int what = ((events[i].events & EPOLLIN) ? ZARN_CSELECT_IN : 0) |
                 ((events[i].events & EPOLLOUT) ? ZARN_CSELECT_OUT : 0) |
                 ((events[i].events & (EPOLLERR | EPOLLHUP)) ? ZARN_CSELECT_ERR : 0);
      zarn_multi_socket_action(multi, events[i].data.fd, what, &running);
    }
    done += report_done(multi, easies, n);
  }
  done += report_done(multi, easies, n);
  printf("timeouts %d\n", timeouts);
  teardown(multi, easies, bodies, n);
  close(epoll_fd);
  return done == n ? 0 : 4;
}

/* Neither body has a file, so data is only counted. Both live on this stack frame, which outlasts
   the handles. */
static int run_remove(char **argv) {
  ZARNM *multi = zarn_multi_init();
  struct body slow = {NULL, 0}, quick = {NULL, 0};
  ZARN *easies[2] = {make_easy(argv[2], &slow), make_easy(argv[3], &quick)};
  /* The limit of 100000 bytes per second is there to keep this transfer unfinished when its first
     bytes are seen. */
  zarn_easy_setopt(easies[0], ZARNOPT_MAX_RECV_SPEED_LARGE, (zarn_off_t)100000);
  zarn_multi_add_handle(multi, easies[0]);
  zarn_multi_add_handle(multi, easies[1]);
  int running = 2, removed = 0;
  double give_up = now_seconds() + 60;
  while (running && now_seconds() < give_up) {
    zarn_multi_perform(multi, &running);
    report_done(multi, easies, 2);
    /* Received bytes show that the transfer has really begun; the flag keeps the removal from
       happening twice. */
    if (!removed && slow.bytes > 0) {
      printf("removed %d\n", (int)zarn_multi_remove_handle(multi, easies[0]));
      removed = 1;
      /* Refreshes running, which still counted the removed transfer, before the loop decides
         whether to wait. */
      zarn_multi_perform(multi, &running);
    }
    if (running) zarn_multi_poll(multi, 200, NULL);
  }
  report_done(multi, easies, 2);
  /* The removed handle works on its own again. */
  zarn_easy_setopt(easies[0], ZARNOPT_MAX_RECV_SPEED_LARGE, (zarn_off_t)0);
  /* Depends on the removal above, as a handle still inside a multi is refused here. */
  printf("alone %d\n", zarn_easy_perform(easies[0]) == ZARNE_OK ? 0 : 1);
  zarn_multi_remove_handle(multi, easies[1]);
  zarn_easy_cleanup(easies[0]);
  zarn_easy_cleanup(easies[1]);
  zarn_multi_cleanup(multi);
  return removed ? 0 : 4;
}

/* Sleeps 100 ms so that the main thread is most likely inside its poll by then. */
static void *wake_later(void *multi) {
  struct timespec pause = {0, 100 * 1000 * 1000};
  nanosleep(&pause, NULL);
  zarn_multi_wakeup((ZARNM *)multi);
  return NULL;
}

static int run_wakeup(void) {
  ZARNM *multi = zarn_multi_init();
  pthread_t thread;
  pthread_create(&thread, NULL, wake_later, multi);
  double start = now_seconds();
  int numfds = -1;
  /* There are no transfers, so only the wakeup can end this wait early: about 0.1 s instead of 20
     s. */
  zarn_multi_poll(multi, 20000, &numfds);
  double took = now_seconds() - start;
  /* The thread uses the multi, so it must have ended before the cleanup. */
  pthread_join(thread, NULL);
  zarn_multi_cleanup(multi);
  printf("woken after %.1f s, numfds %d\n", took, numfds);
  return took < 10 ? 0 : 4;
}

/* Pauses at its first bytes; main resumes it once the others are done. */
static int pause_pending = 1;
/* The pause return takes none of the data: the same bytes are delivered again after the resume, so
   they are not counted on the first call. The flag is shared by the whole program, which works
   because just one handle gets this callback. */
static size_t write_paused_once(char *data, size_t size, size_t count, void *user) {
  if (pause_pending) {
    pause_pending = 0;
    return ZARN_WRITEFUNC_PAUSE;
  }
  return write_body(data, size, count, user);
}

static int run_http2(int argc, char **argv) {
  const char *ca = argv[2];
  int paused = atoi(argv[3]);
  ZARNM *multi = zarn_multi_init();
  /* URLs start at argv[5], so argc 7 means two transfers. */
  int n = argc - 5;
  ZARN **easies = calloc((size_t)n, sizeof *easies);
  struct body *bodies = calloc((size_t)n, sizeof *bodies);
  for (int i = 0; i < n; ++i) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%d", argv[4], i);
    bodies[i].file = fopen(path, "wb");
    easies[i] = make_easy(argv[5 + i], &bodies[i]);
    zarn_easy_setopt(easies[i], ZARNOPT_HTTP_VERSION, (long)ZARN_HTTP_VERSION_2_0);
    zarn_easy_setopt(easies[i], ZARNOPT_CAINFO, ca);
    if (i == paused) zarn_easy_setopt(easies[i], ZARNOPT_WRITEFUNCTION, write_paused_once);
    zarn_multi_add_handle(multi, easies[i]);
  }
  /* With a negative PAUSED nothing is paused, so the resume step counts as already done. */
  int running = 1, done = 0, resumed = paused < 0;
  double give_up = now_seconds() + 120;
  while (running && now_seconds() < give_up) {
    if (zarn_multi_perform(multi, &running) != ZARNM_OK) return 3;
    done += report_done(multi, easies, n);
    /* The paused transfer cannot finish, so n - 1 means all the others have: with three transfers
       it resumes at two. */
    if (!resumed && done == n - 1) {
      resumed = 1;
      zarn_easy_pause(easies[paused], ZARNPAUSE_CONT);
    }
    if (running) zarn_multi_poll(multi, 1000, NULL);
  }
  done += report_done(multi, easies, n);
  /* Must be read before teardown frees the handles. Each handle reports the connections it opened
     itself, so transfers that all share one connection add up to 1. */
  long connects = 0;
  for (int i = 0; i < n; ++i) {
    long c = 0;
    zarn_easy_getinfo(easies[i], ZARNINFO_NUM_CONNECTS, &c);
    connects += c;
  }
  printf("connects %ld\n", connects);
  teardown(multi, easies, bodies, n);
  return done == n ? 0 : 4;
}

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "wakeup") == 0) return run_wakeup();
  /* Takes exactly two URLs, while the list modes accept even an empty list, which gives setup a
     count of 0. */
  if (argc == 4 && strcmp(argv[1], "remove") == 0) return run_remove(argv);
  if (argc >= 3 && strcmp(argv[1], "poll") == 0) return run_poll(argc, argv);
  if (argc >= 3 && strcmp(argv[1], "events") == 0) return run_events(argc, argv);
  if (argc >= 3 && strcmp(argv[1], "epoll") == 0) return run_epoll(argc, argv);
  if (argc >= 5 && strcmp(argv[1], "h2") == 0) return run_http2(argc, argv);
  fprintf(stderr, "usage: multi_probe poll|events|epoll OUTDIR URL... | remove URL URL | wakeup |\n"
                  "       h2 CAFILE PAUSED OUTDIR URL...\n");
  return 2;
}
