/*
 * libzarn share interface: caches that several easy handles use together.
 *
 * Included by <zarn/zarn.h>. A share object (ZARNSH) holds, for every kind
 * it is told to share, one cache that all the easy handles attached to it
 * (ZARNOPT_SHARE) use instead of their own:
 *  - ZARN_LOCK_DATA_COOKIE: the cookie store (each handle still reads its
 *    own ZARNOPT_COOKIEFILE and writes its own ZARNOPT_COOKIEJAR, with
 *    every cookie of the share in it);
 *  - ZARN_LOCK_DATA_DNS: the answers of name look-ups;
 *  - ZARN_LOCK_DATA_SSL_SESSION: TLS contexts and sessions to resume;
 *  - ZARN_LOCK_DATA_CONNECT: idle connections, which a transfer leaves for
 *    the next one to the same server, whichever handle that is.
 *
 * Threads: handles on different threads may use one share object at the
 * same time. The library locks each shared kind internally, for short
 * moments and never while it waits on the network. A handle in a multi
 * whose share object shares connections takes its connections from the
 * share and gives them back to it (not to the multi's own cache).
 *
 * The share's options can only change while no handle is attached, and
 * zarn_share_cleanup refuses (ZARNSHE_IN_USE) until every handle has let
 * go: set ZARNOPT_SHARE to NULL, zarn_easy_reset or zarn_easy_cleanup.
 */
#ifndef ZARN_SHARE_H
#define ZARN_SHARE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Zarn_share ZARNSH;

typedef enum {
  ZARNSHE_OK = 0,
  ZARNSHE_BAD_OPTION = 1,  /* unknown option, or a value it does not take */
  ZARNSHE_IN_USE = 2,      /* handles are attached */
  ZARNSHE_INVALID = 3,     /* not a share object */
  ZARNSHE_NOMEM = 4,
  ZARNSHE_NOT_BUILT_IN = 5,
  ZARNSHE_LAST
} ZARNSHcode;

/* What a share object can share; also what the lock functions are told. */
typedef enum {
  ZARN_LOCK_DATA_NONE = 0,
  ZARN_LOCK_DATA_SHARE = 1,  /* the share object itself (not sharable) */
  ZARN_LOCK_DATA_COOKIE = 2,
  ZARN_LOCK_DATA_DNS = 3,
  ZARN_LOCK_DATA_SSL_SESSION = 4,
  ZARN_LOCK_DATA_CONNECT = 5,
  ZARN_LOCK_DATA_LAST
} zarn_lock_data;

typedef enum {
  ZARN_LOCK_ACCESS_NONE = 0,
  ZARN_LOCK_ACCESS_SHARED = 1,
  ZARN_LOCK_ACCESS_SINGLE = 2,  /* what the library always asks for */
  ZARN_LOCK_ACCESS_LAST
} zarn_lock_access;

/* Optional: called, with the library's own lock of that kind held, around
   every use of a shared cache, for programs that guard shared data of
   their own. `handle` is the easy handle using it. */
typedef void (*zarn_lock_function)(ZARN *handle, zarn_lock_data data, zarn_lock_access access,
                                   void *userptr);
typedef void (*zarn_unlock_function)(ZARN *handle, zarn_lock_data data, void *userptr);

typedef enum {
  ZARNSHOPT_NONE = 0,
  ZARNSHOPT_SHARE = 1,       /* zarn_lock_data: share this kind (one per call) */
  ZARNSHOPT_UNSHARE = 2,     /* zarn_lock_data: stop sharing it, forget its cache */
  ZARNSHOPT_LOCKFUNC = 3,    /* zarn_lock_function */
  ZARNSHOPT_UNLOCKFUNC = 4,  /* zarn_unlock_function */
  ZARNSHOPT_USERDATA = 5,    /* void *: the lock functions' userptr */
  ZARNSHOPT_LAST
} ZARNSHoption;

ZARN_EXTERN ZARNSH *zarn_share_init(void);
/* Refused with ZARNSHE_IN_USE while handles are attached. */
ZARN_EXTERN ZARNSHcode zarn_share_setopt(ZARNSH *share, ZARNSHoption option, ...);
/* Refused with ZARNSHE_IN_USE while handles are attached; otherwise closes
   the idle connections it keeps and frees it. */
ZARN_EXTERN ZARNSHcode zarn_share_cleanup(ZARNSH *share);
ZARN_EXTERN const char *zarn_share_strerror(ZARNSHcode code);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_SHARE_H */
