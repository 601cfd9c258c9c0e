// Configuration files: .zarnrc in the home directory and -K files.
#pragma once

#include <optional>
#include <string>

#include "core/settings.h"

namespace zarntool {

// Reads `filename`, or the default .zarnrc when it is null; "-" is standard input.
int parseconfig(const char* filename, GlobalSettings& global);
// The user's home directory (ZARN_HOME, HOME, the password database).
std::optional<std::string> homedir();

}  // namespace zarntool
