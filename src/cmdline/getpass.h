// Password prompts and credential completion before the transfers start.
#pragma once

#include <cstddef>

#include "core/settings.h"

namespace zarntool {

// Prompts for missing passwords and fills the default User-Agent.
int get_args(TransferSettings& settings, size_t index);

// Shows `prompt` on standard error and reads one answer from the terminal
// with echo off; the line end is dropped. Returns `buffer`.
char* getpass_r(const char* prompt, char* buffer, size_t size);

}  // namespace zarntool
