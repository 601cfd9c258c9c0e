// The content-decoder chain: the first line is the Content-Encoding value,
// the rest the body, fed in 1 KiB pieces.
#include <algorithm>

#include "fuzz_input.h"
#include "proto/http/content_decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = zarn_fuzz::as_text(data, size);
  std::string_view encodings = zarn_fuzz::take_line(rest);
  uint64_t out = 0;
  zarn::http::ContentDecoderChain chain([&](const char*, size_t n) {
    out += n;
    // A bomb must be cut off by the engine's limits, not fill memory here:
    // the chain itself holds no more than its fixed buffers.
    return ZARNE_OK;
  });
  if (chain.init(encodings) != ZARNE_OK) return 0;
  while (!rest.empty()) {
    size_t n = std::min<size_t>(rest.size(), 1024);
    if (chain.write(rest.data(), n) != ZARNE_OK) return 0;
    rest.remove_prefix(n);
  }
  (void)chain.finish();
  return 0;
}
