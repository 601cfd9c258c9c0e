// The response head parser, fed in pieces whose sizes come from the input's
// first byte, then queried the way the engine does.
#include <algorithm>

#include "fuzz_input.h"
#include "codec/response_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;

  // Small limits so that the limit paths are reached too.
  zarn::codec::ResponseHeadParser parser(4096, 1024);
  while (left > 0) {
    size_t consumed = 0;
    const size_t n = std::min(piece, left);
    auto result = parser.feed(bytes, n, consumed);
    if (result == zarn::codec::ResponseHeadParser::Result::error) break;
    bytes += consumed;
    left -= consumed;
    if (result == zarn::codec::ResponseHeadParser::Result::complete) {
      (void)parser.get("content-length");
      (void)parser.get_all("set-cookie");
      (void)parser.has_token("connection", "close");
      (void)parser.raw_lines();
      if (!parser.informational()) break;
      parser.reset();  // the final head follows a 1xx
    }
  }
  return 0;
}
