// The share object: caches that several easy handles use together, possibly
// from several threads. Each kind it shares has its own caches and its own
// mutex; a transfer holds that mutex only while it reads or changes the
// cache, never across a wait, so transfers of a multi (fibers on one thread)
// and handles on other threads can take turns without blocking each other
// for long.
#pragma once

#include <zarn/zarn.h>

#include <array>
#include <atomic>
#include <mutex>

#include "core/caches.h"

namespace zarn {

enum class ShareKind { cookies, dns, tls_sessions, connections };
inline constexpr size_t kShareKinds = 4;

// The kind a public lock-data value names; false for values not sharable.
bool share_kind_of(long lock_data, ShareKind& kind);

}  // namespace zarn

struct Zarn_share {
  Zarn_share() = default;
  Zarn_share(const Zarn_share&) = delete;
  Zarn_share& operator=(const Zarn_share&) = delete;

  bool shares(zarn::ShareKind kind) const { return (kinds.load() >> index(kind)) & 1u; }
  void set_shared(zarn::ShareKind kind, bool on);
  zarn::Caches& caches(zarn::ShareKind kind) { return parts_[index(kind)].caches; }

  // Takes and releases one kind's lock (and calls the caller's lock
  // functions, when set, inside it).
  void lock(zarn::ShareKind kind, ZARN* handle);
  void unlock(zarn::ShareKind kind, ZARN* handle);

  std::atomic<unsigned> kinds{0};
  std::atomic<long> attached{0};  // easy handles with ZARNOPT_SHARE set to this
  zarn_lock_function lock_function = nullptr;
  zarn_unlock_function unlock_function = nullptr;
  void* lock_data = nullptr;

 private:
  static size_t index(zarn::ShareKind kind) { return static_cast<size_t>(kind); }
  struct Part {
    std::mutex mutex;
    zarn::Caches caches;
  };
  std::array<Part, zarn::kShareKinds> parts_;
};

namespace zarn {

// One kind of cache a transfer uses: the share's, locked for as long as this
// lives, or the handle's (or its multi's) own, unlocked. Hold it only for
// work that cannot wait on the network.
class CacheAccess {
 public:
  explicit CacheAccess(Caches& own) : caches_(own) {}
  CacheAccess(Zarn_share& share, ShareKind kind, ZARN* handle);
  ~CacheAccess();
  CacheAccess(const CacheAccess&) = delete;
  CacheAccess& operator=(const CacheAccess&) = delete;

  Caches& caches() { return caches_; }
  template <class T>
  T& get() {
    return caches_.get<T>();
  }
  template <class T>
  T* find() {
    return caches_.find<T>();
  }
  bool shared() const { return share_ != nullptr; }

 private:
  Caches& caches_;
  Zarn_share* share_ = nullptr;
  ShareKind kind_ = ShareKind::cookies;
  ZARN* handle_ = nullptr;
};

}  // namespace zarn
