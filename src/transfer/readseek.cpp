#include "transfer/readseek.h"

#include <unistd.h>

#include <cerrno>

namespace zarntool {

size_t tool_read_cb(char* buffer, size_t size, size_t count, void* user) {
  auto* in = static_cast<InStream*>(user);
  ssize_t got = read(in->descriptor, buffer, size * count);
  if (got < 0) {
    if (errno == EAGAIN) {
      errno = 0;
      in->settings->read_busy = 1;
      return ZARN_READFUNC_PAUSE;
    }
    got = 0;  // any other failure ends the upload as if complete
  }
  in->settings->read_busy = 0;
  return static_cast<size_t>(got);
}

int tool_seek_cb(void* user, zarn_off_t offset, int origin) {
  auto* in = static_cast<InStream*>(user);
  if (lseek(in->descriptor, static_cast<off_t>(offset), origin) == -1) return ZARN_SEEKFUNC_CANTSEEK;
  return ZARN_SEEKFUNC_OK;
}

}  // namespace zarntool
