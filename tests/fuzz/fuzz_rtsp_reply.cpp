// The RTSP reply reader and the reply checks on arbitrary bytes, fed in
// pieces whose sizes come from the input itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/rtsp/rtsp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 61;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  zarn::rtsp::ReplyReader reader;
  std::string session;
  while (left > 0) {
    size_t used = 0;
    size_t n = piece < left ? piece : left;
    auto result = reader.feed(bytes, n, used);
    if (used > n) __builtin_trap();
    bytes += used;
    left -= used;
    if (result == zarn::rtsp::ReplyReader::Result::error) break;
    if (result == zarn::rtsp::ReplyReader::Result::complete) {
      std::string error;
      zarn::rtsp::check_reply(reader.head(), 1, session, error);
      reader.reset();
    } else if (used == 0) {
      break;
    }
  }
  return 0;
}
