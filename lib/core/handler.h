// A protocol handler: one scheme's engine and the facts about it that the
// perform loop and the connection service need. The perform loop picks it
// by the URL's scheme after checking the allowed-protocol set.
#pragma once

#include <zarn/zarn.h>

namespace zarn {

class Transfer;
namespace net {
class Connection;
}

// What a handler's connections are like.
enum HandlerFlags : unsigned {
  kHandlerTlsFromStart = 1u << 0,       // TLS before the first byte (https, ftps, imaps...)
  kHandlerReusesConnections = 1u << 1,  // idle connections may serve a later transfer
};

struct ProtocolHandler {
  const char* scheme;    // lower case, as in URLs
  long protocol_bit;     // ZARNPROTO_*
  int default_port;      // 0 when the scheme has no port
  unsigned flags;        // HandlerFlags
  // Runs the transfer of t.url. For a redirect the handler fills
  // t.redirect.location and returns ZARNE_OK; the perform loop follows it.
  ZARNcode (*perform)(const ProtocolHandler& self, Transfer& t);
  // Says goodbye on an idle connection of this handler that is being
  // dropped (QUIT, LOGOUT); null when closing the socket is goodbye enough.
  // Must not take long: the connection has a short deadline set.
  void (*disconnect)(Transfer& t, net::Connection& conn);

  bool tls_from_start() const { return (flags & kHandlerTlsFromStart) != 0; }
  bool reuses_connections() const { return (flags & kHandlerReusesConnections) != 0; }
};

}  // namespace zarn
