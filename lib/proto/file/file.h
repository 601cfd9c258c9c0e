// The FILE protocol: local files read and written through the transfer
// context, so callbacks, ranges, limits and the meter behave as for a network.
#pragma once

#include "core/handler.h"

namespace zarn {

extern const ProtocolHandler file_handler;

}  // namespace zarn
