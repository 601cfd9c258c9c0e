/*
 * Formats the tool's warnings, usage complaints and output failures for the error stream. warnf
 * formats into a fixed buffer and passes it to write_wrapped_warning, while helpf and
 * output_failed print directly. output_failed also records the failure in the shared
 * GlobalSettings, whether or not it may print.
 */
#include "util/messages.h"

#include <cctype>
#include <cstdarg>
#include <cstring>

#include "core/settings.h"
#include "libzarn/zarn_api.h"

namespace zarntool {

namespace {
constexpr size_t kWarningBufferSize = 256;
constexpr size_t kLineWidth = 79;
constexpr const char kWarningPrefix[] = "Warning: ";
// 79 less the 9 characters of the prefix leaves 70; sizeof also counts the terminating zero, hence
// the - 1.
constexpr size_t kTextWidth = kLineWidth - (sizeof(kWarningPrefix) - 1);
}  // namespace

// Adds newlines only between pieces, so the text has to bring its own last one.
void write_wrapped_warning(FILE* stream, const char* text, size_t length) {
  while (length > 0) {
    fputs(kWarningPrefix, stream);
    if (length <= kTextWidth) {
      fwrite(text, 1, length, stream);
      return;
    }
    // Cut at the last blank within the line; a word longer than the line is
    // cut hard instead.
    size_t cut = kTextWidth - 1;
    while (cut > 0 && !isspace(static_cast<unsigned char>(text[cut]))) --cut;
    // No blank after the first character: take the full 70.
    if (cut == 0) cut = kTextWidth - 1;
    fwrite(text, 1, cut + 1, stream);
    fputc('\n', stream);
    text += cut + 1;
    length -= cut + 1;
  }
}

void warnf(const TransferSettings& settings, const char* format, ...) {
  const GlobalSettings* global = settings.global;
  if (!global || global->mute) return;
  char buffer[kWarningBufferSize];
  va_list args;
  va_start(args, format);
  zarn_mvsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  // Wrap what was stored, whatever the formatter reports as its length.
  write_wrapped_warning(global->errors ? global->errors : stderr, buffer, strlen(buffer));
}

void helpf(FILE* stream, const char* format, ...) {
  if (format) {
    va_list args;
    va_start(args, format);
    fputs("zarn: ", stream);
    zarn_mvfprintf(stream, format, args);
    va_end(args);
  }
  zarn_mfprintf(stream, "%s", kHintLine);
}

void output_failed(GlobalSettings& global, const char* what, const char* name, int error_number) {
  // Set before the show_error test, so a silenced failure still counts; an earlier failure is
  // kept.
  if (!global.output_failure) global.output_failure = ZARNE_WRITE_ERROR;
  if (!global.show_error) return;
  FILE* to = global.errors && !ferror(global.errors) ? global.errors : stderr;
  zarn_mfprintf(to, "zarn: Failed writing %s %s: %s\n", what, name,
                error_number ? strerror(error_number) : "write error");
  fflush(to);
}

}  // namespace zarntool
