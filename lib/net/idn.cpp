/*
 * Converts host names holding non-ASCII bytes through libidn2 and passes all others on unchanged
 * and unchecked. The library is tried once per process, and a failed load is remembered and
 * reported for each later name that needs it.
 */
#include "net/idn.h"

#include <idn2.h>

#include <mutex>

#include "util/lazy_library.h"

namespace zarn::net {

namespace {

// libidn2 is loaded the first time a host name is not plain ASCII.
struct Idn2Api {
  decltype(&::idn2_to_ascii_8z) to_ascii = nullptr;
  decltype(&::idn2_free) free = nullptr;
  decltype(&::idn2_strerror) strerror = nullptr;
  std::string unavailable;
};

const Idn2Api& idn2() {
  static std::once_flag once;
  static Idn2Api api;
  std::call_once(once, [] {
    LazyLibrary lib("libidn2.so.0");
    if (!(lib.open() && lib.bind("idn2_to_ascii_8z", api.to_ascii) &&
          lib.bind("idn2_free", api.free) && lib.bind("idn2_strerror", api.strerror)))
      api.unavailable = lib.error();
  });
  return api;
}

}  // namespace

bool host_to_ascii(const std::string& host, std::string& out, std::string& error) {
  bool ascii = true;
  for (unsigned char c : host)
    if (c >= 0x80) ascii = false;
  if (ascii) {
    out = host;
    return true;
  }
  const Idn2Api& idn = idn2();
  if (!idn.unavailable.empty()) {
    error = "international names need " + idn.unavailable;
    return false;
  }
  char* converted = nullptr;
  // The order matters: these rules turn "faß.de" into "xn--fa-hia.de", while the transitional ones
  // give "fass.de", a different host.
  int rc = idn.to_ascii(host.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    // Some names are only valid under the older rules.
    rc = idn.to_ascii(host.c_str(), &converted, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  }
  if (rc != IDN2_OK) {
    error = idn.strerror(rc);
    return false;
  }
  // Copied first, because the buffer belongs to libidn2 and has to go back through its own free
  // function.
  out = converted;
  idn.free(converted);
  return true;
}

}  // namespace zarn::net
