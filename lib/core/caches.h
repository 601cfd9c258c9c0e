// Per-handle caches that outlive one perform (connections, DNS answers,
// cookies, TLS sessions). Core keeps them type-erased so it never depends on
// the modules that fill them; each owner reaches its own slot with slot<T>().
#pragma once

#include <memory>

namespace zarn {

class CacheSlot {
 public:
  virtual ~CacheSlot() = default;
};

struct Caches {
  std::unique_ptr<CacheSlot> connections;
  std::unique_ptr<CacheSlot> dns;
  std::unique_ptr<CacheSlot> cookies;
  std::unique_ptr<CacheSlot> hsts;
  std::unique_ptr<CacheSlot> tls_sessions;
  // Buffers an engine keeps between performs, so that a run of small
  // transfers does not allocate them anew each time.
  std::unique_ptr<CacheSlot> scratch;

  // Returns the slot's object, creating it on first use.
  template <class T>
  static T& slot(std::unique_ptr<CacheSlot>& holder) {
    if (!holder) holder = std::make_unique<T>();
    return static_cast<T&>(*holder);
  }
};

}  // namespace zarn
