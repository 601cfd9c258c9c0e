/*
 * Turns the library's debug events into trace output. tool_debug_cb makes the optional time stamp,
 * finds the output stream, hands the event to trace_event and then looks for a write error on the
 * trace file. Plain mode works with the shared plain_state, so what an event prints depends on the
 * events before it; the dump modes go through trace_dump and keep no state between events. The
 * stream and its failure flag live in GlobalSettings, so transfers with the same settings write to
 * one trace.
 */
#include "transfer/trace.h"

#include <ctime>
#include <cstring>

#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

namespace {

// Plain-mode state shared by all transfers of the run.
struct PlainTraceState {
  // True while the last write ended without a newline; the next one then continues that line and
  // gets no stamp or prefix.
  bool line_open = false;
  // Set once a run of data events has had its notice; text and headers clear it, so the next run
  // is announced anew.
  bool data_announced = false;
};
PlainTraceState plain_state;

// Wall time minus monotonic time in whole seconds, taken once so that later changes of the system
// clock cannot make the stamps jump.
struct ClockBase {
  bool known = false;
  time_t offset = 0;
};
ClockBase clock_base;

// Gives an empty string when stamps are off, so callers can print it unconditionally. A stamp such
// as "14:03:07.000512 " takes 16 characters and the terminating zero, within the 20 bytes.
void make_stamp(char (&stamp)[20], bool with_time) {
  stamp[0] = '\0';
  if (!with_time) return;
  timeval now = tool_tvnow();
  if (!clock_base.known) {
    clock_base.offset = time(nullptr) - now.tv_sec;
    clock_base.known = true;
  }
  time_t seconds = clock_base.offset + now.tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%06ld ", local.tm_hour, local.tm_min,
           local.tm_sec, static_cast<long>(now.tv_usec));
}

// The stream of this run's trace, opened on first use; nullptr once the
// trace file failed (reported then, and the exit status says so).
FILE* trace_stream_for(GlobalSettings& global) {
  if (global.trace_failed) return nullptr;
  if (!global.trace_stream && global.trace_file) {
    const char* name = global.trace_file->c_str();
    if (Zarn_raw_equal(name, "-")) {
      global.trace_stream = stdout;
    } else if (strcmp(name, "%") == 0) {
      global.trace_stream = global.errors;
    } else {
      global.trace_stream = fopen(name, "w");
      if (!global.trace_stream) {
        // Remembered so that later events return early above instead of opening, and reporting,
        // the file again.
        global.trace_failed = true;
        output_failed(global, "trace file", name, errno);
        return nullptr;
      }
      // Marks a file opened here, as against stdout or the error stream; check_trace_file watches
      // only such a file.
      global.trace_opened = 1;
    }
  }
  return global.trace_stream ? global.trace_stream : global.errors;
}

// A trace file that stopped taking data is reported once and dropped.
void check_trace_file(GlobalSettings& global, FILE* out) {
  if (!global.trace_opened || out != global.trace_stream || !ferror(out)) return;
  const int error_number = errno;
  global.trace_failed = true;
  output_failed(global, "trace file", global.trace_file->c_str(), error_number);
}

bool is_crlf(const unsigned char* data, size_t size, size_t at) {
  return at + 1 < size && data[at] == '\r' && data[at + 1] == '\n';
}

void plain_text_or_header_in(FILE* out, const char* stamp, const char* prefix, const char* data,
                             size_t size) {
  if (!plain_state.line_open) fprintf(out, "%s%s ", stamp, prefix);
  fwrite(data, 1, size, out);
  plain_state.line_open = size > 0 && data[size - 1] != '\n';
  plain_state.data_announced = false;
}

// One event can hold several header lines, and each gets its own prefix: "A\r\nB\r\n" prints as
// two lines that both start with "> ".
void plain_header_out(FILE* out, const char* stamp, const char* data, size_t size) {
  size_t line_start = 0;
  // Stops before the last byte: a newline there ends the tail written below and must not start
  // another, empty line.
  for (size_t i = 0; i + 1 < size; ++i) {
    if (data[i] != '\n') continue;
    if (!plain_state.line_open) fprintf(out, "%s> ", stamp);
    fwrite(data + line_start, 1, i + 1 - line_start, out);
    plain_state.line_open = false;
    line_start = i + 1;
  }
  if (!plain_state.line_open) fprintf(out, "%s> ", stamp);
  fwrite(data + line_start, 1, size - line_start, out);
  plain_state.line_open = size > 0 && data[size - 1] != '\n';
  plain_state.data_announced = false;
}

void plain_data(FILE* out, const GlobalSettings& global, const char* stamp, const char* prefix) {
  if (plain_state.data_announced) return;
  if (global.body_to_terminal && (out == stdout || out == stderr)) return;
  if (!plain_state.line_open) fprintf(out, "%s%s ", stamp, prefix);
  fputs("[data not shown]\n", out);
  plain_state.line_open = false;
  plain_state.data_announced = true;
}

// One library event in the chosen trace form.
void trace_event(GlobalSettings& global, FILE* out, const char* stamp, zarn_infotype kind,
                 char* data, size_t size) {
  static const char* const plain_prefix[] = {"*", "<", ">", "{", "}", "{", "}"};
  static const char* const captions[] = {nullptr,          "<= Recv header",   "=> Send header",
                                         "<= Recv data",   "=> Send data",     "<= Recv SSL data",
                                         "=> Send SSL data"};
  // Index into both tables, whose order has to follow the values of zarn_infotype.
  int index = static_cast<int>(kind);

  if (global.trace_type == TRACE_PLAIN) {
    switch (kind) {
      case ZARNINFO_TEXT:
      case ZARNINFO_HEADER_IN:
        plain_text_or_header_in(out, stamp, plain_prefix[index], data, size);
        break;
      case ZARNINFO_HEADER_OUT:
        plain_header_out(out, stamp, data, size);
        break;
      case ZARNINFO_DATA_IN:
      case ZARNINFO_DATA_OUT:
      case ZARNINFO_SSL_DATA_IN:
      case ZARNINFO_SSL_DATA_OUT:
        plain_data(out, global, stamp, plain_prefix[index]);
        break;
      default:
        plain_state = PlainTraceState{};
        break;
    }
    return;
  }

  if (kind == ZARNINFO_TEXT) {
    fprintf(out, "%s== Info: ", stamp);
    fwrite(data, 1, size, out);
  } else if (index >= 1 && index <= 6) {
    trace_dump(stamp, captions[index], out, reinterpret_cast<const unsigned char*>(data), size,
               global.trace_type);
  }
}

}  // namespace

void trace_reset_state() { plain_state = PlainTraceState{}; }

void trace_dump(const char* stamp, const char* caption, FILE* stream, const unsigned char* data,
                size_t size, int trace_type) {
  const size_t width = trace_type == TRACE_ASCII ? 64 : 16;
  fprintf(stream, "%s%s, %zu bytes (0x%zx)\n", stamp, caption, size, size);
  for (size_t i = 0; i < size; i += width) {
    fprintf(stream, "%04zx: ", i);
    if (trace_type == TRACE_BIN) {
      // Cells past the end are padded, so the text column of a short last line stays aligned: 20
      // bytes give a second line with 4 values and 12 blanks.
      for (size_t c = 0; c < width; ++c) {
        if (i + c < size)
          fprintf(stream, "%02x ", data[i + c]);
        else
          fputs("   ", stream);
      }
    }
    for (size_t c = 0; c < width && i + c < size; ++c) {
      if (trace_type == TRACE_ASCII && is_crlf(data, size, i + c)) {
        // The loop step adds width back. With i = 0 and c = 0 the sum wraps below zero and then
        // comes round to 2, as unsigned arithmetic allows.
        i += c + 2 - width;  // the next line starts after the LF
        break;
      }
      unsigned char byte = data[i + c];
      fputc(byte >= 0x20 && byte < 0x80 ? byte : '.', stream);
      // Looks one byte ahead, so a CRLF right after the 64th character ends this line and leaves
      // no empty one behind.
      if (trace_type == TRACE_ASCII && is_crlf(data, size, i + c + 1)) {
        i += c + 3 - width;
        break;
      }
    }
    fputc('\n', stream);
  }
  // Flushing brings out a pending write error in time for check_trace_file to see it after this
  // event.
  fflush(stream);
}

int tool_debug_cb(ZARN*, zarn_infotype kind, char* data, size_t size, void* user) {
  auto* settings = static_cast<TransferSettings*>(user);
  GlobalSettings& global = *settings->global;
  char stamp[20];
  make_stamp(stamp, global.trace_time != 0);

  FILE* out = trace_stream_for(global);
  if (!out) return 0;
  trace_event(global, out, stamp, kind, data, size);
  check_trace_file(global, out);
  return 0;
}

}  // namespace zarntool
