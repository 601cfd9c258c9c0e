// The FTP reply reader: a pure function of bytes. A reply is one line
// "ddd text" or a block that opens with "ddd-text" and closes with a line
// that starts with the same code and a blank. Bytes arrive in any split;
// the reader keeps an unfinished line and hands back whole replies only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::ftp {

struct Reply {
  int code = 0;                    // 100..599
  std::vector<std::string> lines;  // as received, without the line end

  // The text after the code of the last line ("227 Entering ..." gives
  // "Entering ..."): what error messages quote.
  std::string_view last_text() const;
  // The last line as received, for messages that name the whole reply.
  std::string_view last_line() const { return lines.empty() ? std::string_view() : lines.back(); }
  int kind() const { return code / 100; }  // 1 preliminary .. 5 permanent failure
};

class ReplyReader {
 public:
  enum class Status {
    need_more,      // every byte taken; no reply finished yet
    complete,       // `reply` holds one reply; bytes after it are left in the input
    malformed,      // a line that is not an FTP reply
    line_too_long,  // a line longer than the limit
  };

  static constexpr std::size_t kDefaultMaxLine = 8192;
  explicit ReplyReader(std::size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  // Takes bytes from the front of `input` up to the end of one reply.
  // After `complete`, `input` starts with the first byte after that reply
  // (a server that sends more than it should is visible to the caller).
  Status feed(std::string_view& input, Reply& reply);

  // A line that is still incomplete, or lines of an unfinished block.
  bool mid_reply() const { return !partial_.empty() || code_ != 0; }
  void reset();

 private:
  Status take_line(std::string_view line, Reply& reply);

  std::size_t max_line_;
  std::string partial_;            // bytes of the line being received
  int code_ = 0;                   // code of an open multi-line block
  std::vector<std::string> lines_;  // lines of the reply being received
};

// The three-digit code at the start of `line`, or 0.
int reply_code_of(std::string_view line);

}  // namespace zarn::ftp
