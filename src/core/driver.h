// The transfer driver: runs every URL entry of one operation.
#pragma once

#include "core/settings.h"

namespace zarntool {

int run_operation(GlobalSettings& global, TransferSettings& settings);

}  // namespace zarntool
