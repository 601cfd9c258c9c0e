// The FTP reply reader and the parsers of what replies carry, on arbitrary
// bytes in an arbitrary split: nothing may crash, read out of bounds or
// hand back a reply without a valid code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/ftp/reply.h"
#include "proto/ftp/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so splits vary with the input.
  const size_t step = 1 + data[0] % 17;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  zarn::ftp::ReplyReader reader(256);
  while (!input.empty()) {
    std::string_view chunk = input.substr(0, step);
    input.remove_prefix(chunk.size());
    while (!chunk.empty()) {
      zarn::ftp::Reply reply;
      auto status = reader.feed(chunk, reply);
      if (status == zarn::ftp::ReplyReader::Status::complete) {
        if (reply.code < 100 || reply.code > 599 || reply.lines.empty()) abort();
        zarn::ftp::parse_pasv_reply(reply.last_text());
        zarn::ftp::parse_epsv_reply(reply.last_text());
        zarn::ftp::parse_size_reply(reply.last_text());
        zarn::ftp::parse_mdtm_reply(reply.last_text());
      } else if (status != zarn::ftp::ReplyReader::Status::need_more) {
        return 0;
      }
    }
  }
  return 0;
}
