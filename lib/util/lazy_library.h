// Optional libraries opened on first use instead of at start-up: GSS-API,
// the brotli and zstd decoders, libidn2 and libpsl serve a minority of
// transfers, and linking them costs every run their loading and binding.
#pragma once

#include <string>

namespace zarn {

class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Opens the library; false with error() set when it cannot be loaded.
  // The library stays loaded for the life of the process, since objects it
  // hands out may outlive any handle.
  bool open();

  // Binds one entry point; false with error() set when it is missing.
  template <class Fn>
  bool bind(const char* symbol, Fn& slot) {
    slot = reinterpret_cast<Fn>(address(symbol));
    return slot != nullptr;
  }

  const char* soname() const { return soname_; }
  const std::string& error() const { return error_; }

 private:
  void* address(const char* symbol);

  const char* soname_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace zarn
