// The chunked decoder, in pieces whose sizes come from the first byte; the
// second byte's low bit switches raw mode on.
#include <algorithm>

#include "fuzz_input.h"
#include "codec/chunked.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 128;
  uint64_t sunk = 0;
  zarn::codec::ChunkedDecoder decoder([&](const char*, size_t n) {
    sunk += n;
    return ZARNE_OK;
  });
  decoder.set_raw(data[1] & 1);
  const char* bytes = reinterpret_cast<const char*>(data + 2);
  size_t left = size - 2;
  while (left > 0 && !decoder.done()) {
    size_t consumed = 0;
    const size_t n = std::min(piece, left);
    if (decoder.feed(bytes, n, consumed) != ZARNE_OK) break;
    if (consumed == 0 && !decoder.done()) __builtin_trap();  // would spin
    bytes += consumed;
    left -= consumed;
  }
  return 0;
}
