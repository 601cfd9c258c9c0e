// The two pure halves of an SMTP dialogue: reading (possibly multi-line)
// replies from the bytes a server sends, and turning an upload into the
// DATA stream (CR LF line ends, leading dots doubled, the final dot line).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::smtp {

struct Reply {
  int code = 0;                     // three digits, 200..599 in practice
  std::vector<std::string> lines;   // text of each line after "ddd-" / "ddd "

  // The lines joined with blanks, for error messages.
  std::string text() const;
  // Whether any line after the first starts with `keyword` (EHLO extensions).
  bool has_line(std::string_view keyword) const;
};

// Assembles replies from bytes in any split. A reply ends with a line whose
// fourth character is not '-'. Lines longer than the limit, or that do not
// start with three digits, make the reader fail: the peer is not speaking
// SMTP, and reading on would only guess.
class ReplyReader {
 public:
  enum class Status { need_more, complete, malformed };

  explicit ReplyReader(size_t max_line = 64 * 1024) : max_line_(max_line) {}

  // Consumes bytes up to the end of one reply (or all of `data`), reporting
  // in `used` how many. After `complete`, take() hands out the reply and the
  // reader starts over.
  Status feed(std::string_view data, size_t& used);
  Reply take();
  const std::string& error() const { return error_; }

 private:
  Status finish_line();

  size_t max_line_;
  std::string line_;
  Reply reply_;
  std::string error_;
};

// Encodes an upload for DATA as it streams: bare LF becomes CR LF, and a
// '.' at the start of a line is doubled so the server cannot take it for
// the end of the message.
class DataEncoder {
 public:
  void encode(std::string_view chunk, std::string& out);
  // The end-of-data marker, preceded by CR LF when the message did not end
  // with a line end.
  std::string finish() const;

 private:
  bool line_start_ = true;
  bool after_cr_ = false;
};

}  // namespace zarn::smtp
