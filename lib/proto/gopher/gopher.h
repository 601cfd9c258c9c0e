// The GOPHER engine (RFC 1436): one selector per URL, the reply as it is.
#pragma once

#include "core/handler.h"

namespace zarn {

extern const ProtocolHandler gopher_handler;

}  // namespace zarn
