#include "util/openssl_api.h"

#include <mutex>
#include <type_traits>

#include "util/lazy_library.h"

namespace zarn {

namespace {

// libssl brings libcrypto along as its own dependency.
constexpr const char* kOpenSslLibrary = "libssl.so.3";

// What every entry holds when OpenSSL cannot be loaded: a function of the
// same type that does nothing and returns zero or null, which OpenSSL's
// callers already treat as failure. Callers check openssl_ready() first for
// a clear message; these only keep an unchecked path from jumping to null.
template <class R, class... A>
R unavailable(A...) {
  if constexpr (!std::is_void_v<R>) return R{};
}

template <class R, class... A>
void make_unavailable(R (*&slot)(A...)) {
  slot = &unavailable<R, A...>;
}

OpenSslApi unavailable_api(std::string why) {
  OpenSslApi api;
#define ZARN_OPENSSL_STUB(name) make_unavailable(api.name);
  ZARN_OPENSSL_FUNCTIONS(ZARN_OPENSSL_STUB)
#undef ZARN_OPENSSL_STUB
  api.load_error = std::move(why);
  return api;
}

OpenSslApi load_openssl() {
  OpenSslApi api;
  // Kept open for the life of the process: OpenSSL's objects and its own
  // global state outlive any handle.
  LazyLibrary library(kOpenSslLibrary);
  if (!library.open()) return unavailable_api(library.error());
  bool bound = true;
#define ZARN_OPENSSL_BIND(name) bound = bound && library.bind(#name, api.name);
  ZARN_OPENSSL_FUNCTIONS(ZARN_OPENSSL_BIND)
#undef ZARN_OPENSSL_BIND
  if (!bound) return unavailable_api(library.error());
  return api;
}

}  // namespace

const OpenSslApi& openssl_api() {
  static std::once_flag once;
  static OpenSslApi api;
  std::call_once(once, [] { api = load_openssl(); });
  return api;
}

bool openssl_ready(std::string& why) {
  const OpenSslApi& api = openssl_api();
  if (api.load_error.empty()) return true;
  why = api.load_error;
  return false;
}

}  // namespace zarn
