// The DICT engine (RFC 2229): one lookup per URL, the server's replies as
// the body.
#pragma once

#include "core/handler.h"

namespace zarn {

extern const ProtocolHandler dict_handler;

}  // namespace zarn
