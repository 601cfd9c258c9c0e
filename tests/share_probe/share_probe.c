/* Drives libzarn's share interface the way a threaded C program would, for
 * the integration tests (and the thread sanitizer build):
 *   share_probe api                       the codes of the share functions
 *   share_probe cookies BASE JAR          four threads set and read cookies
 *   share_probe dns URL PORT              answers one handle got serve others
 *   share_probe tls URL CAFILE            TLS sessions resumed across threads
 *   share_probe connections URL [CAFILE]  connections handed between threads
 *   share_probe multi URL                 a multi leaves connections to a thread
 * Prints one line of facts per check; exits non-zero on the first failure. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zarn/zarn.h>

#define THREADS 4

static int failures;

/* Unlike assert, this stays active in every build, so calls with side effects may stand inside it.
   A failure in any thread ends the whole process with status 3, distinct from the 2 used for a
   usage error. */
#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "share_probe: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      exit(3);                                                         \
    }                                                                  \
  } while (0)

struct buffer {
  char data[16384];
  size_t used;
};

/* Keeps what fits and drops the rest, but reports every byte as taken so that a long body does not
   look like a short write. One byte is reserved for the terminator, so used never passes 16383 and
   the subtraction cannot wrap. */
static size_t collect(char *data, size_t size, size_t count, void *user) {
  struct buffer *b = (struct buffer *)user;
  size_t n = size * count;
  if (n > sizeof(b->data) - 1 - b->used) n = sizeof(b->data) - 1 - b->used;
  memcpy(b->data + b->used, data, n);
  b->used += n;
  b->data[b->used] = '\0';
  return size * count;
}

/* One GET on `easy`; the body lands in `body`. Returns the result code. */
static ZARNcode get(ZARN *easy, const char *url, struct buffer *body) {
  /* Emptied before the transfer, so that after a failure callers see an empty string and not the
     previous body. */
  body->used = 0;
  body->data[0] = '\0';
  zarn_easy_setopt(easy, ZARNOPT_URL, url);
  zarn_easy_setopt(easy, ZARNOPT_WRITEFUNCTION, collect);
  zarn_easy_setopt(easy, ZARNOPT_WRITEDATA, body);
  return zarn_easy_perform(easy);
}

/* The result is -1 if the library writes nothing. Callers read it right after a transfer, while
   the handle still exists, and add the values up. */
static long new_connections(ZARN *easy) {
  long n = -1;
  zarn_easy_getinfo(easy, ZARNINFO_NUM_CONNECTS, &n);
  return n;
}

static ZARNSH *share_of(const zarn_lock_data *kinds, int count) {
  ZARNSH *share = zarn_share_init();
  CHECK(share);
  /* The cast passes each kind as a long, the type the option takes; a variadic call would not
     convert it by itself. */
  for (int i = 0; i < count; ++i)
    CHECK(zarn_share_setopt(share, ZARNSHOPT_SHARE, (long)kinds[i]) == ZARNSHE_OK);
  return share;
}

/* Gives thread i the element at args + i * arg_size, so any job array works. Returning only after
   all joins lets callers keep the jobs on their stack and read the results without a lock. */
static void run_threads(void *(*body)(void *), void *args, size_t arg_size) {
  pthread_t threads[THREADS];
  for (int i = 0; i < THREADS; ++i)
    CHECK(pthread_create(&threads[i], NULL, body, (char *)args + i * arg_size) == 0);
  for (int i = 0; i < THREADS; ++i) pthread_join(threads[i], NULL);
}

/* ------------------------------------------------------------------ api */

static int run_api(void) {
  ZARNSH *share = zarn_share_init();
  CHECK(share);
  CHECK(zarn_share_setopt(NULL, ZARNSHOPT_SHARE, (long)ZARN_LOCK_DATA_COOKIE) == ZARNSHE_INVALID);
  CHECK(zarn_share_setopt(share, ZARNSHOPT_SHARE, (long)ZARN_LOCK_DATA_SHARE) == ZARNSHE_BAD_OPTION);
  CHECK(zarn_share_setopt(share, ZARNSHOPT_SHARE, 99L) == ZARNSHE_BAD_OPTION);
  CHECK(zarn_share_setopt(share, (ZARNSHoption)77, 0L) == ZARNSHE_BAD_OPTION);
  /* Shares one valid kind, so that the later UNSHARE calls have something to remove. */
  CHECK(zarn_share_setopt(share, ZARNSHOPT_SHARE, (long)ZARN_LOCK_DATA_DNS) == ZARNSHE_OK);

  /* Attached handles keep it: no cleanup, no changes. Each way of letting
     go counts: NULL, reset, cleanup. */
  ZARN *a = zarn_easy_init();
  ZARN *b = zarn_easy_init();
  CHECK(zarn_easy_setopt(a, ZARNOPT_SHARE, share) == ZARNE_OK);
  /* If this repeat counted twice, the single detach of a below would leave one use behind, and the
     UNSHARE after the reset of b would still return ZARNSHE_IN_USE. */
  CHECK(zarn_easy_setopt(a, ZARNOPT_SHARE, share) == ZARNE_OK); /* counted once */
  CHECK(zarn_easy_setopt(b, ZARNOPT_SHARE, share) == ZARNE_OK);
  CHECK(zarn_share_cleanup(share) == ZARNSHE_IN_USE);
  CHECK(zarn_share_setopt(share, ZARNSHOPT_UNSHARE, (long)ZARN_LOCK_DATA_DNS) == ZARNSHE_IN_USE);
  CHECK(zarn_easy_setopt(a, ZARNOPT_SHARE, (ZARNSH *)NULL) == ZARNE_OK);
  /* Still refused, because b holds the share after a has let go. */
  CHECK(zarn_share_cleanup(share) == ZARNSHE_IN_USE);
  /* Releases the last holder, so the UNSHARE that was refused above now succeeds. */
  zarn_easy_reset(b);
  CHECK(zarn_share_setopt(share, ZARNSHOPT_UNSHARE, (long)ZARN_LOCK_DATA_DNS) == ZARNSHE_OK);
  /* Attached again so that cleaning up the handle is tested as a way of letting go; b has held
     nothing since its reset. */
  CHECK(zarn_easy_setopt(a, ZARNOPT_SHARE, share) == ZARNE_OK);
  zarn_easy_cleanup(a);
  zarn_easy_cleanup(b);
  CHECK(zarn_share_cleanup(share) == ZARNSHE_OK);
  CHECK(zarn_share_cleanup(NULL) == ZARNSHE_INVALID);

  for (int code = ZARNSHE_OK; code <= ZARNSHE_LAST; ++code)
    printf("strerror %d %s\n", code, zarn_share_strerror((ZARNSHcode)code));
  printf("api ok\n");
  return 0;
}

/* -------------------------------------------------------------- cookies */

#define COOKIE_ROUNDS 25

/* Atomic because all threads update them. The address of locks doubles as the user pointer that
   both callbacks expect. */
static atomic_long locks, unlocks;
/* One flag per thread is enough because only the cookie kind is shared here. It catches a nested
   lock as well as an unlock by a thread that holds none. */
static _Thread_local int holding; /* a lock of this thread is taken */

/* Counts and checks pairing but takes no mutex, so these callbacks do not keep the threads apart. */
static void count_lock(ZARN *h, zarn_lock_data data, zarn_lock_access access, void *user) {
  (void)h, (void)access;
  CHECK(data == ZARN_LOCK_DATA_COOKIE && user == &locks && !holding);
  holding = 1;
  ++locks;
}

static void count_unlock(ZARN *h, zarn_lock_data data, void *user) {
  (void)h;
  CHECK(data == ZARN_LOCK_DATA_COOKIE && user == &locks && holding);
  holding = 0;
  ++unlocks;
}

struct cookie_job {
  ZARNSH *share;
  const char *base;
  int index;
};

static void *cookie_thread(void *arg) {
  struct cookie_job *job = (struct cookie_job *)arg;
  ZARN *easy = zarn_easy_init();
  zarn_easy_setopt(easy, ZARNOPT_SHARE, job->share);
  /* One body per thread: a plain static would be overwritten by the other threads, and 16 KB is
     kept out of the frame. */
  static _Thread_local struct buffer body;
  char url[512], cookie[64];
  for (int i = 0; i < COOKIE_ROUNDS; ++i) {
    /* Thread index and round make each name unique: thread 2 in round 7 sets c2_7. Four threads of
       25 rounds give 100 different cookies, so none replaces another. */
    snprintf(cookie, sizeof cookie, "c%d_%d", job->index, i);
    snprintf(url, sizeof url, "%s/set?name=%s", job->base, cookie);
    CHECK(get(easy, url, &body) == ZARNE_OK);
    snprintf(url, sizeof url, "%s/cookies", job->base);
    CHECK(get(easy, url, &body) == ZARNE_OK);
    /* Appended only now because the set request needs the bare name. The suffix also makes the
       search exact: "c1_2=v" is not found inside "c1_20=v". */
    strcat(cookie, "=v");
    CHECK(strstr(body.data, cookie) != NULL); /* what it just got, it sends */
  }
  zarn_easy_cleanup(easy);
  return NULL;
}

static int run_cookies(const char *base, const char *jar) {
  const zarn_lock_data kinds[] = {ZARN_LOCK_DATA_COOKIE};
  ZARNSH *share = share_of(kinds, 1);
  /* The callbacks are installed before any handle attaches; run_api shows that a share in use
     refuses an UNSHARE. */
  CHECK(zarn_share_setopt(share, ZARNSHOPT_LOCKFUNC, count_lock) == ZARNSHE_OK);
  CHECK(zarn_share_setopt(share, ZARNSHOPT_UNLOCKFUNC, count_unlock) == ZARNSHE_OK);
  CHECK(zarn_share_setopt(share, ZARNSHOPT_USERDATA, (void *)&locks) == ZARNSHE_OK);
  struct cookie_job jobs[THREADS];
  for (int i = 0; i < THREADS; ++i) jobs[i] = (struct cookie_job){share, base, i};
  run_threads(cookie_thread, jobs, sizeof jobs[0]);

  /* A handle of its own sends every cookie of the share and writes them
     all to its jar. */
  ZARN *last = zarn_easy_init();
  zarn_easy_setopt(last, ZARNOPT_SHARE, share);
  zarn_easy_setopt(last, ZARNOPT_COOKIEJAR, jar);
  static struct buffer body;
  char url[512];
  snprintf(url, sizeof url, "%s/cookies", base);
  CHECK(get(last, url, &body) == ZARNE_OK);
  int sent = 0;
  /* Generated names hold no equals sign, so each cookie adds one match. If none was lost, the
     count is 100. */
  for (const char *p = body.data; (p = strstr(p, "=v")) != NULL; p += 2) ++sent;
  /* Has to precede the share cleanup, which is refused while this handle is attached. It may also
     still call the lock callbacks, so the counters are printed last. */
  zarn_easy_cleanup(last);
  CHECK(zarn_share_cleanup(share) == ZARNSHE_OK);
  printf("cookies sent %d locks %ld unlocks %ld\n", sent, (long)locks, (long)unlocks);
  return 0;
}

/* ------------------------------------------------------------------ dns */

#define DNS_ROUNDS 25

struct dns_job {
  ZARNSH *share;
  const char *url;       /* names a host only the share knows */
  char local_url[256];   /* names localhost, looked up by each thread */
  /* Written only by the job's own thread and summed after the join, so it needs no atomic. */
  long ok;
};

static void *dns_thread(void *arg) {
  struct dns_job *job = (struct dns_job *)arg;
  ZARN *easy = zarn_easy_init();
  zarn_easy_setopt(easy, ZARNOPT_SHARE, job->share);
  /* Keeps lookups to IPv4, the family of the fixed entry 127.0.0.1. */
  zarn_easy_setopt(easy, ZARNOPT_IPRESOLVE, (long)ZARN_IPRESOLVE_V4);
  /* Without this, later rounds could reuse a connection and never ask for the address again. */
  zarn_easy_setopt(easy, ZARNOPT_FORBID_REUSE, 1L);
  static _Thread_local struct buffer body;
  for (int i = 0; i < DNS_ROUNDS; ++i) {
    /* Failures are not fatal here; they show up as a shortfall in the printed total, which is 200
       when all succeed. */
    if (get(easy, job->url, &body) == ZARNE_OK) ++job->ok;
    if (get(easy, job->local_url, &body) == ZARNE_OK) ++job->ok;
  }
  zarn_easy_cleanup(easy);
  return NULL;
}

static int run_dns(const char *url, const char *port) {
  const zarn_lock_data kinds[] = {ZARN_LOCK_DATA_DNS};
  ZARNSH *share = share_of(kinds, 1);
  /* The name is known from one handle's fixed entry only. */
  char entry[128];
  /* The .invalid domain is reserved and has no real DNS entry. The url argument must name this
     host and port for the entry to apply. */
  snprintf(entry, sizeof entry, "zarn-share.invalid:%s:127.0.0.1", port);
  struct zarn_slist *fixed = zarn_slist_append(NULL, entry);
  ZARN *first = zarn_easy_init();
  zarn_easy_setopt(first, ZARNOPT_SHARE, share);
  zarn_easy_setopt(first, ZARNOPT_RESOLVE, fixed);
  static struct buffer body;
  CHECK(get(first, url, &body) == ZARNE_OK);
  /* The handle and its list are both gone before the threads start, so the name can then be
     answered only from the share. */
  zarn_easy_cleanup(first);
  zarn_slist_free_all(fixed);

  struct dns_job jobs[THREADS];
  for (int i = 0; i < THREADS; ++i) {
    jobs[i] = (struct dns_job){share, url, "", 0};
    snprintf(jobs[i].local_url, sizeof jobs[i].local_url, "http://localhost:%s/index.txt", port);
  }
  run_threads(dns_thread, jobs, sizeof jobs[0]);
  long ok = 0;
  for (int i = 0; i < THREADS; ++i) ok += jobs[i].ok;
  CHECK(zarn_share_cleanup(share) == ZARNSHE_OK);
  printf("dns ok %ld of %d\n", ok, THREADS * DNS_ROUNDS * 2);
  return 0;
}

/* ------------------------------------------------------------------ tls */

#define TLS_ROUNDS 10

struct tls_job {
  ZARNSH *share;
  const char *url;
  const char *ca;
  long resumed;
  long failed;
};

/* Used for the first handle and for the threads alike, so that their TLS settings match and a
   session stored by one suits the others. */
static ZARN *tls_easy(ZARNSH *share, const char *ca) {
  ZARN *easy = zarn_easy_init();
  zarn_easy_setopt(easy, ZARNOPT_SHARE, share);
  zarn_easy_setopt(easy, ZARNOPT_CAINFO, ca);
  zarn_easy_setopt(easy, ZARNOPT_HTTP_VERSION, (long)ZARN_HTTP_VERSION_1_1);
  /* Every transfer on a new connection: only the session carries over. */
  zarn_easy_setopt(easy, ZARNOPT_FORBID_REUSE, 1L);
  return easy;
}

static void *tls_thread(void *arg) {
  struct tls_job *job = (struct tls_job *)arg;
  ZARN *easy = tls_easy(job->share, job->ca);
  static _Thread_local struct buffer body;
  for (int i = 0; i < TLS_ROUNDS; ++i) {
    /* A successful full handshake raises neither counter, so resumed and failed may add up to less
       than the 40 transfers. */
    if (get(easy, job->url, &body) != ZARNE_OK) ++job->failed;
    else if (body.data[0] == 'r') ++job->resumed; /* the server's $ssl_session_reused */
  }
  zarn_easy_cleanup(easy);
  return NULL;
}

static int run_tls(const char *url, const char *ca) {
  const zarn_lock_data kinds[] = {ZARN_LOCK_DATA_SSL_SESSION};
  ZARNSH *share = share_of(kinds, 1);
  /* Puts a session into the share before the threads start. The handle is cleaned up first, so the
     threads depend on what the share kept. */
  ZARN *first = tls_easy(share, ca);
  static struct buffer body;
  CHECK(get(first, url, &body) == ZARNE_OK);
  printf("first %c\n", body.data[0]);
  zarn_easy_cleanup(first);

  struct tls_job jobs[THREADS];
  for (int i = 0; i < THREADS; ++i) jobs[i] = (struct tls_job){share, url, ca, 0, 0};
  run_threads(tls_thread, jobs, sizeof jobs[0]);
  long resumed = 0, failed = 0;
  for (int i = 0; i < THREADS; ++i) resumed += jobs[i].resumed, failed += jobs[i].failed;
  CHECK(zarn_share_cleanup(share) == ZARNSHE_OK);
  printf("tls resumed %ld of %d failed %ld\n", resumed, THREADS * TLS_ROUNDS, failed);
  return 0;
}

/* ---------------------------------------------------------- connections */

#define CONNECTION_ROUNDS 50

/* Serves the handoff, the concurrent run and the multi check, which differ in rounds. A null ca
   leaves the library's default in place. */
struct connection_job {
  ZARNSH *share;
  const char *url;
  const char *ca;
  int rounds;
  long connects;
  long failed;
};

static void *connection_thread(void *arg) {
  struct connection_job *job = (struct connection_job *)arg;
  ZARN *easy = zarn_easy_init();
  zarn_easy_setopt(easy, ZARNOPT_SHARE, job->share);
  /* Under HTTP/1.1 a connection carries one transfer at a time, so parallel transfers cannot hide
     behind one multiplexed connection. */
  zarn_easy_setopt(easy, ZARNOPT_HTTP_VERSION, (long)ZARN_HTTP_VERSION_1_1);
  if (job->ca) zarn_easy_setopt(easy, ZARNOPT_CAINFO, job->ca);
  static _Thread_local struct buffer body;
  for (int i = 0; i < job->rounds; ++i) {
    if (get(easy, job->url, &body) != ZARNE_OK) ++job->failed;
    /* Adds 0 when the transfer reused a connection, so the sum is the number of new ones this
       thread opened. */
    job->connects += new_connections(easy);
  }
  zarn_easy_cleanup(easy); /* the connection stays with the share */
  return NULL;
}

static int run_connections(const char *url, const char *ca) {
  const zarn_lock_data kinds[] = {ZARN_LOCK_DATA_CONNECT, ZARN_LOCK_DATA_SSL_SESSION};
  ZARNSH *share = share_of(kinds, 2);
  /* One thread after another: each takes the connection the last one left. */
  printf("handoff");
  for (int i = 0; i < THREADS; ++i) {
    /* The job may live in the loop body because the thread is joined before the iteration ends.
       With a server that keeps connections open, a working handoff prints 1 0 0 0. */
    struct connection_job job = {share, url, ca, 1, 0, 0};
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, connection_thread, &job) == 0);
    pthread_join(thread, NULL);
    CHECK(job.failed == 0);
    printf(" %ld", job.connects);
  }
  printf("\n");
  /* All at once: never more connections than transfers in flight. */
  struct connection_job jobs[THREADS];
  for (int i = 0; i < THREADS; ++i)
    jobs[i] = (struct connection_job){share, url, ca, CONNECTION_ROUNDS, 0, 0};
  /* The share may still hold the connection left by the handoff. If so, and if the server closes
     nothing, four parallel threads need at most three new ones for their 200 transfers. */
  run_threads(connection_thread, jobs, sizeof jobs[0]);
  long connects = 0, failed = 0;
  for (int i = 0; i < THREADS; ++i) connects += jobs[i].connects, failed += jobs[i].failed;
  CHECK(zarn_share_cleanup(share) == ZARNSHE_OK);
  printf("concurrent new %ld failed %ld of %d\n", connects, failed, THREADS * CONNECTION_ROUNDS);
  return 0;
}

/* ---------------------------------------------------------------- multi */

#define MULTI_HANDLES 8

static int run_multi(const char *url) {
  const zarn_lock_data kinds[] = {ZARN_LOCK_DATA_CONNECT};
  ZARNSH *share = share_of(kinds, 1);
  ZARNM *multi = zarn_multi_init();
  ZARN *easies[MULTI_HANDLES];
  /* Static storage starts zeroed, which matters because get() is not used here to reset the
     buffers. It also keeps more than 128 KB off the stack. */
  static struct buffer bodies[MULTI_HANDLES];
  for (int i = 0; i < MULTI_HANDLES; ++i) {
    easies[i] = zarn_easy_init();
    zarn_easy_setopt(easies[i], ZARNOPT_SHARE, share);
    zarn_easy_setopt(easies[i], ZARNOPT_URL, url);
    zarn_easy_setopt(easies[i], ZARNOPT_WRITEFUNCTION, collect);
    zarn_easy_setopt(easies[i], ZARNOPT_WRITEDATA, &bodies[i]);
    CHECK(zarn_multi_add_handle(multi, easies[i]) == ZARNM_OK);
  }
  /* Starts at 1 so that perform runs at least once; the library then keeps the count of unfinished
     transfers. */
  int running = 1, ok = 0;
  while (running) {
    CHECK(zarn_multi_perform(multi, &running) == ZARNM_OK);
    /* Waits for activity for at most 1000 ms, and not at all once the last transfer is done. */
    if (running) CHECK(zarn_multi_poll(multi, 1000, NULL) == ZARNM_OK);
  }
  const zarn_multi_message *msg;
  /* The results are collected before the handles leave the multi. Full success gives 8. */
  while ((msg = zarn_multi_info_read(multi, NULL)) != NULL)
    if (msg->msg == ZARNMSG_DONE && msg->result == ZARNE_OK) ++ok;
  long in_multi = 0;
  for (int i = 0; i < MULTI_HANDLES; ++i) {
    /* Read before the cleanup, since the count belongs to the handle. */
    in_multi += new_connections(easies[i]);
    zarn_multi_remove_handle(multi, easies[i]);
    zarn_easy_cleanup(easies[i]);
  }
  zarn_multi_cleanup(multi);
  /* The multi's connections went back to the share: a thread takes one. */
  struct connection_job job = {share, url, NULL, 1, 0, 0};
  pthread_t thread;
  /* Starts only after the multi is gone. Its single transfer reports 0 new connections if it took
     one over from the share. */
  CHECK(pthread_create(&thread, NULL, connection_thread, &job) == 0);
  pthread_join(thread, NULL);
  CHECK(zarn_share_cleanup(share) == ZARNSHE_OK);
  printf("multi ok %d new %ld then thread new %ld failed %ld\n", ok, in_multi, job.connects,
         job.failed);
  return 0;
}

int main(int argc, char **argv) {
  /* Global setup runs before any thread exists, and the matching cleanup runs after all of them
     have been joined. */
  zarn_global_init(ZARN_GLOBAL_ALL);
  /* Line buffering sends out each finished line even when output goes to a pipe, so earlier facts
     survive an abrupt end. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  /* Stays 2 when no mode matches or the argument count is wrong. */
  int rc = 2;
  const char *mode = argc > 1 ? argv[1] : "";
  if (!strcmp(mode, "api")) rc = run_api();
  else if (!strcmp(mode, "cookies") && argc == 4) rc = run_cookies(argv[2], argv[3]);
  else if (!strcmp(mode, "dns") && argc == 4) rc = run_dns(argv[2], argv[3]);
  else if (!strcmp(mode, "tls") && argc == 4) rc = run_tls(argv[2], argv[3]);
  else if (!strcmp(mode, "connections") && (argc == 3 || argc == 4))
    rc = run_connections(argv[2], argc == 4 ? argv[3] : NULL);
  else if (!strcmp(mode, "multi") && argc == 3) rc = run_multi(argv[2]);
  else fprintf(stderr, "usage: share_probe api|cookies|dns|tls|connections|multi ...\n");
  zarn_global_cleanup();
  return rc + failures;
}
