/*
 * Declares the call that does all work between startup and shutdown.
 */
#pragma once

#include "core/settings.h"

namespace zarntool {

int operate(GlobalSettings& global, int argc, char* argv[]);

}  // namespace zarntool
