// Hands one operation's settings to the library handle, option by option,
// in a fixed order (which is also the order of the generated program).
#pragma once

#include "core/settings.h"
#include "core/transfer_state.h"

namespace zarntool {

// Returns 0, or the result of the first option the library refused.
int apply_settings(GlobalSettings& global, TransferSettings& settings, UrlTransfer& transfer);

}  // namespace zarntool
