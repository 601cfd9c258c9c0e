// Warnings and usage complaints: the tool's two voices on the error stream.
#pragma once

#include <cstdio>

namespace zarntool {

struct GlobalSettings;
struct TransferSettings;

inline constexpr const char* kHintLine =
    "zarn: try 'zarn --help' or 'zarn --manual' for more information\n";

// "Warning: "-prefixed, wrapped at 79 columns, silenced by --silent.
void warnf(const TransferSettings& settings, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// "zarn: "-prefixed message (when format is given) and the hint line; never silenced.
void helpf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// An output that could not be opened, written or closed: "zarn: Failed
// writing <what> <name>: <system reason>" on the error stream (on the
// standard error when that is the stream that failed), and the exit status
// becomes 23 unless it already says a failure. Each output is reported once.
void output_failed(GlobalSettings& global, const char* what, const char* name, int error_number);

// The wrapping step of warnf, apart so it can be tested on its own.
void write_wrapped_warning(FILE* stream, const char* text, size_t length);

}  // namespace zarntool
