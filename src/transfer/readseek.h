// Upload sources for -T: a file the driver opened, or standard input.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "core/settings.h"

namespace zarntool {

struct InStream {
  int descriptor = 0;
  TransferSettings* settings = nullptr;
  // A source that can stall (a pipe, a FIFO, a terminal): each read waits
  // for it with poll(2), up to the attempt's time limit, so a writer that
  // stops ends in the library's time-out instead of holding read(2), and a
  // non-blocking one ("-T .") is read once data comes instead of pausing.
  bool may_stall = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Starts the clock of one attempt; `max_time_ms` 0 means no time limit.
void instream_start_attempt(InStream& in, long max_time_ms);

// Bytes read, 0 at the end (or after a read error), or the pause code when
// a non-blocking source has nothing ready.
size_t tool_read_cb(char* buffer, size_t size, size_t count, void* user);
int tool_seek_cb(void* user, zarn_off_t offset, int origin);

}  // namespace zarntool
