// Per-handle caches that outlive one perform (connections, DNS answers,
// cookies, TLS sessions, an engine's scratch buffers). Core keeps them
// type-erased so it never depends on the modules that fill them: each owner
// asks for its own type, and the slot is keyed by that exact type, so no
// object can ever be read as another.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace zarn {

class Transfer;

class CacheSlot {
 public:
  virtual ~CacheSlot() = default;
  // Called once when the handle is cleaned up, before the slot goes: the
  // last chance to write a file or say goodbye on a connection. `t` carries
  // the handle's options; nothing is transferred for the caller any more.
  virtual void on_handle_close(Transfer&) {}
};

class Caches {
 public:
  // The slot of type T, made on first use.
  template <class T>
  T& get() {
    if (T* found = find<T>()) return *found;
    auto made = std::make_unique<T>();
    T& slot = *made;
    slots_.emplace_back(key<T>(), std::move(made));
    return slot;
  }

  // The slot of type T, or null when nothing made it yet.
  template <class T>
  T* find() const {
    for (const auto& [id, slot] : slots_)
      if (id == key<T>()) return static_cast<T*>(slot.get());
    return nullptr;
  }

  template <class T>
  void drop() {
    for (auto it = slots_.begin(); it != slots_.end(); ++it)
      if (it->first == key<T>()) {
        slots_.erase(it);
        return;
      }
  }

  // Runs every slot's on_handle_close, newest first.
  void close_all(Transfer& t) {
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) it->second->on_handle_close(t);
  }

 private:
  // One address per slot type; comparing them needs no RTTI.
  template <class T>
  static const void* key() {
    static const char id = 0;
    return &id;
  }
  std::vector<std::pair<const void*, std::unique_ptr<CacheSlot>>> slots_;
};

}  // namespace zarn
