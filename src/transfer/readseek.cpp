#include "transfer/readseek.h"

#include <unistd.h>

#include <cerrno>

#include "util/utils.h"

namespace zarntool {

void instream_start_attempt(InStream& in, long max_time_ms) {
  in.deadline.reset();
  if (max_time_ms > 0) in.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_time_ms);
}

size_t tool_read_cb(char* buffer, size_t size, size_t count, void* user) {
  auto* in = static_cast<InStream*>(user);
  for (;;) {
    if (in->may_stall && !wait_readable(in->descriptor, in->deadline)) {
      // Out of time: the library sees the pause, finds its own time limit
      // reached and ends the transfer with its time-out.
      in->settings->read_busy = 1;
      return ZARN_READFUNC_PAUSE;
    }
    ssize_t got = read(in->descriptor, buffer, size * count);
    if (got < 0 && errno == EAGAIN) {
      if (in->may_stall) continue;  // woken without data: wait again
      errno = 0;
      in->settings->read_busy = 1;
      return ZARN_READFUNC_PAUSE;
    }
    if (got < 0) got = 0;  // any other failure ends the upload as if complete
    in->settings->read_busy = 0;
    return static_cast<size_t>(got);
  }
}

int tool_seek_cb(void* user, zarn_off_t offset, int origin) {
  auto* in = static_cast<InStream*>(user);
  if (lseek(in->descriptor, static_cast<off_t>(offset), origin) == -1) return ZARN_SEEKFUNC_CANTSEEK;
  return ZARN_SEEKFUNC_OK;
}

}  // namespace zarntool
