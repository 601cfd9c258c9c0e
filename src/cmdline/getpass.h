// Password prompts and credential completion before the transfers start.
#pragma once

#include <cstddef>

#include "core/settings.h"

namespace zarntool {

// Prompts for missing passwords and fills the default User-Agent.
int get_args(TransferSettings& settings, size_t index);

}  // namespace zarntool
