// IMAP responses with literals, cut where the input says, and the helpers
// that read response texts: literal ranges must lie inside the response.
#include "proto/imap/imap_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// Feeds the bytes after the first to one ResponseReader as two pieces, dropping what each feed
// reports used, so a response may straddle the cut. Completed responses are taken, their literals
// bounds-checked and their text given to the helpers. The URL and quoting helpers then get the
// whole input, unless a malformed response ended the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The cut is at most size - 1, the length of input: size 5 and first byte 7 give 2, so 2 and 2
  // bytes.
  size_t cut = data[0] % size;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  zarn::imap::ResponseReader reader(4096, 1 << 20);
  for (std::string_view piece : {input.substr(0, cut), input.substr(std::min(cut, input.size()))}) {
    while (!piece.empty()) {
      size_t used = 0;
      auto status = reader.feed(piece, used);
      if (used > piece.size()) std::abort();
      piece.remove_prefix(used);
      if (status == zarn::imap::ResponseReader::Status::malformed) return 0;
      if (status != zarn::imap::ResponseReader::Status::complete) continue;
      zarn::imap::Response response = reader.take();
      for (const auto& literal : response.literals) {
        if (literal.offset + literal.size > response.raw.size()) std::abort();
      }
      zarn::imap::status_word(response.text);
      zarn::imap::response_code(response.text);
      zarn::imap::capabilities(response.text);
      zarn::imap::code_number(response.text, "UIDVALIDITY");
    }
  }
  zarn::imap::UrlTarget target;
  std::string error;
  zarn::imap::parse_url_target(input, input, target, error);
  zarn::imap::quote(input);
  return 0;
}
