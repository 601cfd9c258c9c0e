// The protocol engines built into this library, looked up by scheme.
#pragma once

#include <string_view>

#include "core/handler.h"

namespace zarn {

// The handlers in version-listing order, ending with a null pointer.
const ProtocolHandler* const* builtin_handlers();
const ProtocolHandler* find_handler(std::string_view scheme);

}  // namespace zarn
