/*
 * Translates between the public lock-data values and the share kinds, and brackets the use of a
 * shared cache with that kind's mutex and the caller's lock functions. A CacheAccess built on a
 * share locks in its constructor and unlocks in its destructor, so its cache reference is
 * protected just while it lives.
 */
#include "core/share.h"

namespace zarn {

namespace {

zarn_lock_data lock_data_of(ShareKind kind) {
  switch (kind) {
    case ShareKind::cookies: return ZARN_LOCK_DATA_COOKIE;
    case ShareKind::dns: return ZARN_LOCK_DATA_DNS;
    case ShareKind::tls_sessions: return ZARN_LOCK_DATA_SSL_SESSION;
    case ShareKind::connections: return ZARN_LOCK_DATA_CONNECT;
  }
  return ZARN_LOCK_DATA_NONE;
}

}  // namespace

bool share_kind_of(long lock_data, ShareKind& kind) {
  switch (lock_data) {
    case ZARN_LOCK_DATA_COOKIE: kind = ShareKind::cookies; return true;
    case ZARN_LOCK_DATA_DNS: kind = ShareKind::dns; return true;
    case ZARN_LOCK_DATA_SSL_SESSION: kind = ShareKind::tls_sessions; return true;
    case ZARN_LOCK_DATA_CONNECT: kind = ShareKind::connections; return true;
    default: return false;
  }
}

CacheAccess::CacheAccess(Zarn_share& share, ShareKind kind, ZARN* handle)
    : caches_(share.caches(kind)), share_(&share), kind_(kind), handle_(handle) {
  share.lock(kind, handle);
}

// An access to a handle's own caches leaves share_ null: it took no lock, so it releases none.
CacheAccess::~CacheAccess() {
  if (share_) share_->unlock(kind_, handle_);
}

}  // namespace zarn

void Zarn_share::set_shared(zarn::ShareKind kind, bool on) {
  unsigned bit = 1u << index(kind);
  if (on) {
    kinds |= bit;
  } else {
    kinds &= ~bit;
    // What was shared is forgotten; the handles keep their own from now on.
    parts_[index(kind)].caches = zarn::Caches{};
  }
}

void Zarn_share::lock(zarn::ShareKind kind, ZARN* handle) {
  parts_[index(kind)].mutex.lock();
  if (lock_function)
    lock_function(handle, zarn::lock_data_of(kind), ZARN_LOCK_ACCESS_SINGLE, lock_data);
}

void Zarn_share::unlock(zarn::ShareKind kind, ZARN* handle) {
  // Called before the mutex is released, mirroring lock(), so the caller's function still runs
  // inside the exclusive section.
  if (unlock_function) unlock_function(handle, zarn::lock_data_of(kind), lock_data);
  parts_[index(kind)].mutex.unlock();
}
