// The share-object entry points: thin, they check their arguments and
// change Zarn_share while no handle uses it.
#include <zarn/zarn.h>

#include <cstdarg>
#include <new>

#include "core/info.h"
#include "core/options.h"
#include "core/share.h"
#include "core/transfer.h"

namespace {

ZARNSHcode share_kind(Zarn_share& share, long lock_data, bool on) {
  zarn::ShareKind kind;
  if (!zarn::share_kind_of(lock_data, kind)) return ZARNSHE_BAD_OPTION;
  share.set_shared(kind, on);
  return ZARNSHE_OK;
}

// What the share still keeps goes politely: idle connections say goodbye.
// No handle is attached, so nothing else can be using it.
void close_caches(Zarn_share& share) {
  zarn::Options quiet;
  zarn::TransferInfo scratch;
  zarn::PauseState pause;
  for (zarn::ShareKind kind : {zarn::ShareKind::connections, zarn::ShareKind::tls_sessions,
                               zarn::ShareKind::dns, zarn::ShareKind::cookies}) {
    zarn::Caches& caches = share.caches(kind);
    zarn::Transfer t(nullptr, quiet, scratch, caches, pause, nullptr);
    caches.close_all(t);
  }
}

}  // namespace

extern "C" {

ZARN_EXTERN ZARNSH* zarn_share_init(void) { return new (std::nothrow) Zarn_share(); }

ZARN_EXTERN ZARNSHcode zarn_share_setopt(ZARNSH* share, ZARNSHoption option, ...) {
  if (!share) return ZARNSHE_INVALID;
  // Handles read the share's settings without a lock while they run.
  if (share->attached > 0) return ZARNSHE_IN_USE;
  va_list args;
  va_start(args, option);
  ZARNSHcode rc = ZARNSHE_OK;
  switch (option) {
    case ZARNSHOPT_SHARE: rc = share_kind(*share, va_arg(args, long), true); break;
    case ZARNSHOPT_UNSHARE: rc = share_kind(*share, va_arg(args, long), false); break;
    case ZARNSHOPT_LOCKFUNC: share->lock_function = va_arg(args, zarn_lock_function); break;
    case ZARNSHOPT_UNLOCKFUNC: share->unlock_function = va_arg(args, zarn_unlock_function); break;
    case ZARNSHOPT_USERDATA: share->lock_data = va_arg(args, void*); break;
    default: rc = ZARNSHE_BAD_OPTION; break;
  }
  va_end(args);
  return rc;
}

ZARN_EXTERN ZARNSHcode zarn_share_cleanup(ZARNSH* share) {
  if (!share) return ZARNSHE_INVALID;
  if (share->attached > 0) return ZARNSHE_IN_USE;
  close_caches(*share);
  delete share;
  return ZARNSHE_OK;
}

ZARN_EXTERN const char* zarn_share_strerror(ZARNSHcode code) {
  switch (code) {
    case ZARNSHE_OK: return "No error";
    case ZARNSHE_BAD_OPTION: return "Unknown share option, or a value it does not take";
    case ZARNSHE_IN_USE: return "The share object is in use by easy handles";
    case ZARNSHE_INVALID: return "Not a valid share object";
    case ZARNSHE_NOMEM: return "Out of memory";
    case ZARNSHE_NOT_BUILT_IN: return "Feature not built in";
    default: return "Unknown share error";
  }
}

}  // extern "C"
