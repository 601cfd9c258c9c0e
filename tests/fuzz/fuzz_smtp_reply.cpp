// SMTP replies in two halves at a cut the input chooses, and the DATA
// encoder over the same bytes: the reader must never over-consume, and the
// encoded stream must never contain the end-of-data line early.
#include "proto/smtp/smtp_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut = data[0] % size;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  zarn::smtp::ReplyReader reader(512);
  for (std::string_view piece : {input.substr(0, cut), input.substr(std::min(cut, input.size()))}) {
    while (!piece.empty()) {
      size_t used = 0;
      auto status = reader.feed(piece, used);
      if (used > piece.size()) std::abort();
      piece.remove_prefix(used);
      if (status == zarn::smtp::ReplyReader::Status::malformed) return 0;
      if (status == zarn::smtp::ReplyReader::Status::complete) {
        zarn::smtp::Reply reply = reader.take();
        if (reply.code < 0 || reply.code > 999 || reply.lines.empty()) std::abort();
      }
    }
  }
  zarn::smtp::DataEncoder encoder;
  std::string out = "\r\n";
  encoder.encode(input, out);
  if (out.find("\r\n.\r\n") != std::string::npos) std::abort();
  // The same bytes in two pieces encode the same.
  zarn::smtp::DataEncoder split;
  std::string pieces = "\r\n";
  size_t at = std::min(cut, input.size());
  split.encode(input.substr(0, at), pieces);
  split.encode(input.substr(at), pieces);
  if (pieces != out || split.finish() != encoder.finish()) std::abort();
  return 0;
}
