// A byte buffer whose resize does not zero-fill: receive buffers are written
// by the socket before they are read, and clearing 256 KiB per request is
// measurable when a thousand small files go over one connection.
#pragma once

#include <memory>
#include <vector>

namespace zarn {

template <class T>
struct default_init_allocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = default_init_allocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;  // default-init: no zeroing for bytes
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using UninitializedBuffer = std::vector<char, default_init_allocator<char>>;

}  // namespace zarn
