/*
 * Wraps dlopen and dlsym: open() stores the handle that address() looks symbols up in, and both
 * leave a message in error_ when they fail.
 */
#include "util/lazy_library.h"

#include <dlfcn.h>

namespace zarn {

bool LazyLibrary::open() {
  if (handle_) return true;
  handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    error_ = std::string(soname_) + " cannot be loaded: " + (why ? why : "unknown reason");
    return false;
  }
  return true;
}

void* LazyLibrary::address(const char* symbol) {
  if (!handle_) return nullptr;
  // Clears an older error, so the message read below belongs to this lookup.
  dlerror();
  void* found = dlsym(handle_, symbol);
  if (!found) {
    const char* why = dlerror();
    error_ = std::string(soname_) + " lacks " + symbol + (why ? std::string(": ") + why : "");
  }
  return found;
}

}  // namespace zarn
