// POP3 status lines and dot-terminated bodies in pieces: the decoder must
// stop exactly after the end line and never grow the body beyond its input.
#include "proto/pop3/pop3_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  zarn::pop3::parse_status(input.substr(0, input.find('\n')));
  zarn::pop3::greeting_timestamp(input);
  zarn::pop3::BodyDecoder decoder;
  std::string body;
  size_t consumed = 0;
  for (size_t at = 0; at < input.size() && !decoder.done(); at += 7) {
    std::string_view piece = input.substr(at, 7);
    size_t used = decoder.decode(piece, body);
    if (used > piece.size() || (used < piece.size() && !decoder.done())) std::abort();
    consumed += used;
  }
  if (body.size() > consumed + 1) std::abort();
  // Whole, the input decodes to the same body and stops at the same place.
  zarn::pop3::BodyDecoder whole;
  std::string once;
  size_t used = whole.decode(input, once);
  if (once != body || used != consumed || whole.done() != decoder.done()) std::abort();
  return 0;
}
