// -v, --trace and --trace-ascii: the library's debug reports as a readable
// log or as hex/text dumps, optionally time-stamped.
#pragma once

#include <cstddef>
#include <cstdio>

#include "core/settings.h"

namespace zarntool {

enum TraceType : int { TRACE_NONE = 0, TRACE_BIN = 1, TRACE_ASCII = 2, TRACE_PLAIN = 3 };

int tool_debug_cb(ZARN* handle, zarn_infotype kind, char* data, size_t size, void* user);
// One dump entry: caption line, then offset/hex/text lines.
void trace_dump(const char* stamp, const char* caption, FILE* stream, const unsigned char* data,
                size_t size, int trace_type);
// Forgets the plain-mode line state (between independent runs of tests).
void trace_reset_state();

}  // namespace zarntool
