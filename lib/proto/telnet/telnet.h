// The TELNET engine (RFC 854, 855, 1091, 1096, 1572, negotiation after
// RFC 1143): the server's output to the write function, the user's input
// to the server, both at once, until the server closes.
#pragma once

#include "core/handler.h"

namespace zarn {

extern const ProtocolHandler telnet_handler;

}  // namespace zarn
