// DICT (RFC 2229): the command a URL asks for, and the shape of replies.
#pragma once

#include <zarn/zarn.h>

#include <string>
#include <string_view>

namespace zarn::dict {

// The command line (without CR LF) for a URL path:
//   /d:word[:database[:n]]            DEFINE database word   (also define:, lookup:)
//   /m:word[:database[:strategy[:n]]] MATCH database strategy word   (also match:, find:)
//   anything else                     sent as it is, ':' standing for a space
// Each field is percent-decoded; words that need it are quoted. A path
// naming nothing, or a field holding a line break, gives ZARNE_URL_MALFORMAT.
ZARNcode command_for_path(std::string_view path, std::string& command, std::string& error);

// A word as the protocol wants it: an atom as it is, anything else (empty,
// blanks, quotes, backslashes) in double quotes with '"' and '\' escaped.
std::string quote_word(std::string_view word);

// Follows the server's replies line by line. A status line 1xx announces
// text (up to a line "."), except 130 and 150 which carry none; any other
// status line ends the answer to one command.
class ReplyReader {
 public:
  // `line` without its line end. Returns the code of a reply that ends an
  // answer, 0 for any other line.
  int line(std::string_view line);

 private:
  bool in_text_ = false;
};

// The three-digit code at the start of a status line, or 0.
int status_code(std::string_view line);

}  // namespace zarn::dict
