#include "proto/ssh/libssh2_api.h"

#include <mutex>

#include "util/lazy_library.h"

namespace zarn::ssh {
namespace {

Libssh2Api load_libssh2() {
  Libssh2Api api;
  // Stays loaded for the life of the process, like the other optional
  // libraries: its crypto back end keeps global state.
  LazyLibrary library("libssh2.so.1");
  bool bound = library.open();
#define ZARN_LIBSSH2_BIND(name) bound = bound && library.bind(#name, api.name);
  ZARN_LIBSSH2_FUNCTIONS(ZARN_LIBSSH2_BIND)
#undef ZARN_LIBSSH2_BIND
  if (!bound) {
    Libssh2Api unusable;
    unusable.load_error = library.error();
    return unusable;
  }
  if (api.libssh2_init(0) != 0) {
    Libssh2Api unusable;
    unusable.load_error = "libssh2 failed to initialise its crypto back end";
    return unusable;
  }
  return api;
}

}  // namespace

const Libssh2Api& libssh2_api() {
  static std::once_flag once;
  static Libssh2Api api;
  std::call_once(once, [] { api = load_libssh2(); });
  return api;
}

bool libssh2_ready(std::string& why) {
  const Libssh2Api& api = libssh2_api();
  if (api.load_error.empty()) return true;
  why = api.load_error;
  return false;
}

}  // namespace zarn::ssh
