// Upload sources for -T: a file the driver opened, or standard input.
#pragma once

#include <cstddef>

#include "core/settings.h"

namespace zarntool {

struct InStream {
  int descriptor = 0;
  TransferSettings* settings = nullptr;
};

// Bytes read, 0 at the end (or after a read error), or the pause code when
// a non-blocking source has nothing ready.
size_t tool_read_cb(char* buffer, size_t size, size_t count, void* user);
int tool_seek_cb(void* user, zarn_off_t offset, int origin);

}  // namespace zarntool
