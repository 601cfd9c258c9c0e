// The TFTP engine (RFC 1350 with the options of RFC 2347 to 2349): one file
// read or written over UDP, lock-step, with retransmission.
#pragma once

#include "core/handler.h"

namespace zarn {

extern const ProtocolHandler tftp_handler;

}  // namespace zarn
