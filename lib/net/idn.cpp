#include "net/idn.h"

#include <idn2.h>

#include <cstdlib>

namespace zarn::net {

bool host_to_ascii(const std::string& host, std::string& out, std::string& error) {
  bool ascii = true;
  for (unsigned char c : host)
    if (c >= 0x80) ascii = false;
  if (ascii) {
    out = host;
    return true;
  }
  char* converted = nullptr;
  int rc = idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    // Some names are only valid under the older rules.
    rc = idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  }
  if (rc != IDN2_OK) {
    error = idn2_strerror(rc);
    return false;
  }
  out = converted;
  idn2_free(converted);
  return true;
}

}  // namespace zarn::net
