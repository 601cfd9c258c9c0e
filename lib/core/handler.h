// A protocol handler: one scheme's engine. The perform loop picks it by the
// URL's scheme after checking the allowed-protocol set.
#pragma once

#include <zarn/zarn.h>

#include <string_view>

namespace zarn {

class Transfer;

struct ProtocolHandler {
  const char* scheme;    // lower case, as in URLs
  long protocol_bit;     // ZARNPROTO_*
  int default_port;      // 0 when the scheme has no port
  // Runs the transfer of t.url. For a redirect the handler fills
  // t.redirect.location and returns ZARNE_OK; the perform loop follows it.
  ZARNcode (*perform)(Transfer& t);
};

}  // namespace zarn
