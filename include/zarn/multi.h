/*
 * libzarn multi interface: many transfers at once from one thread.
 *
 * Included by <zarn/zarn.h>. A multi handle (ZARNM) drives the easy handles
 * added to it. Each transfer keeps its straight-line course inside the
 * library; where it would wait, it hands the wait to the multi and the next
 * transfer runs. Every callback of every transfer runs on the thread that
 * calls zarn_multi_perform or zarn_multi_socket_action.
 *
 * Two ways to drive it:
 *  - zarn_multi_perform() then zarn_multi_poll(), in a loop, until
 *    `running` is 0; or
 *  - with an event loop of your own: ZARNMOPT_SOCKETFUNCTION says which
 *    descriptors to watch for what, ZARNMOPT_TIMERFUNCTION when to call
 *    zarn_multi_socket_action(m, ZARN_SOCKET_TIMEOUT, 0, &running), and
 *    you call zarn_multi_socket_action(m, fd, events, &running) when a
 *    watched descriptor is ready.
 * zarn_multi_info_read() then reports each finished transfer once.
 *
 * Threads: a multi handle and its easy handles are used by one thread at a
 * time; zarn_multi_wakeup() and zarn_easy_pause() may be called from any,
 * but not after (or while) zarn_multi_cleanup runs: join those threads
 * first.
 *
 * zarn_easy_cleanup on a handle still in a multi takes it out first; from
 * inside a callback of the multi it stops the handle's transfer at once and
 * frees it when the running call returns. Either way no callback of that
 * handle runs again and no message names it.
 */
#ifndef ZARN_MULTI_H
#define ZARN_MULTI_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Zarn_multi ZARNM;

typedef enum {
  ZARNM_OK = 0,
  ZARNM_BAD_HANDLE = 1,        /* not a multi handle */
  ZARNM_BAD_EASY_HANDLE = 2,   /* not an easy handle, or in another multi */
  ZARNM_OUT_OF_MEMORY = 3,
  ZARNM_INTERNAL_ERROR = 4,
  ZARNM_BAD_SOCKET = 5,        /* socket_action on a descriptor nobody waits on */
  ZARNM_UNKNOWN_OPTION = 6,
  ZARNM_ADDED_ALREADY = 7,     /* the easy handle is in this multi already */
  ZARNM_RECURSIVE_API_CALL = 8, /* called from inside one of its own callbacks */
  ZARNM_WAKEUP_FAILURE = 9,
  ZARNM_BAD_FUNCTION_ARGUMENT = 10,
  ZARNM_LAST
} ZARNMcode;

typedef enum { ZARNMSG_NONE = 0, ZARNMSG_DONE = 1 } ZARNMSG;

/* One finished transfer; valid until the next call on the multi handle. */
typedef struct zarn_multi_message {
  ZARNMSG msg;
  ZARN *handle;
  ZARNcode result;
} zarn_multi_message;

/* What the socket function is asked to watch a descriptor for. */
#define ZARN_POLL_NONE 0
#define ZARN_POLL_IN 1
#define ZARN_POLL_OUT 2
#define ZARN_POLL_INOUT 3
#define ZARN_POLL_REMOVE 4

/* Descriptor value for zarn_multi_socket_action when the timer fired. */
#define ZARN_SOCKET_TIMEOUT (-1)

/* Event bits for zarn_multi_socket_action. */
#define ZARN_CSELECT_IN 0x01
#define ZARN_CSELECT_OUT 0x02
#define ZARN_CSELECT_ERR 0x04

/* `easy` is the transfer the descriptor serves; `socketp` is what
   zarn_multi_assign attached to it (NULL at first). Return 0. */
typedef int (*zarn_socket_callback)(ZARN *easy, int fd, int what, void *userp, void *socketp);
/* `timeout_ms` -1 means no timer; 0 means call socket_action at once. */
typedef int (*zarn_multi_timer_callback)(ZARNM *multi, long timeout_ms, void *userp);

typedef enum {
  ZARNMOPT_SOCKETFUNCTION = 20001,
  ZARNMOPT_SOCKETDATA = 10002,
  ZARNMOPT_TIMERFUNCTION = 20004,
  ZARNMOPT_TIMERDATA = 10005,
  ZARNMOPT_MAX_HOST_CONNECTIONS = 7, /* long: running transfers per host, 0 no limit */
  ZARNMOPT_MAX_TOTAL_CONNECTIONS = 13 /* long: running transfers in all, 0 no limit */
} ZARNMoption;

ZARN_EXTERN ZARNM *zarn_multi_init(void);
/* Refused (ZARNM_RECURSIVE_API_CALL) from inside a callback of the multi,
   a socket or timer function too. Transfers still running end; their
   handles are on their own again, for zarn_easy_cleanup or another use. */
ZARN_EXTERN ZARNMcode zarn_multi_cleanup(ZARNM *multi);
ZARN_EXTERN ZARNMcode zarn_multi_setopt(ZARNM *multi, ZARNMoption option, ...);
/* The transfer starts with the next zarn_multi_perform or socket_action.
   While it is in the multi, zarn_easy_perform on it is refused. */
ZARN_EXTERN ZARNMcode zarn_multi_add_handle(ZARNM *multi, ZARN *easy);
/* Also in the middle of a transfer: it ends with ZARNE_ABORTED_BY_CALLBACK
   (its callbacks may run once more while it unwinds) and no message. */
ZARN_EXTERN ZARNMcode zarn_multi_remove_handle(ZARNM *multi, ZARN *easy);
/* Does what can be done without blocking; `running` is the number of
   transfers not finished yet. */
ZARN_EXTERN ZARNMcode zarn_multi_perform(ZARNM *multi, int *running);
/* Waits up to `timeout_ms` for activity on any transfer, a transfer's own
   timer, or zarn_multi_wakeup. `numfds` (may be NULL) is how many
   descriptors were ready. */
ZARN_EXTERN ZARNMcode zarn_multi_poll(ZARNM *multi, int timeout_ms, int *numfds);
/* Ends a zarn_multi_poll early; safe from any thread. */
ZARN_EXTERN ZARNMcode zarn_multi_wakeup(ZARNM *multi);
/* The next finished transfer, or NULL; `left` (may be NULL) says how many
   more are queued. */
ZARN_EXTERN const zarn_multi_message *zarn_multi_info_read(ZARNM *multi, int *left);
ZARN_EXTERN ZARNMcode zarn_multi_socket_action(ZARNM *multi, int fd, int events, int *running);
/* Attaches `socketp` to a descriptor for the socket function's later calls;
   also from inside the socket function, for the descriptor it is told of. */
ZARN_EXTERN ZARNMcode zarn_multi_assign(ZARNM *multi, int fd, void *socketp);
ZARN_EXTERN const char *zarn_multi_strerror(ZARNMcode code);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_MULTI_H */
