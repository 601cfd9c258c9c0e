// Pure halves of a POP3 dialogue: the status line of each response and the
// dot-terminated bodies of multi-line responses (LIST, RETR, UIDL, TOP).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn::pop3 {

struct Status {
  enum Kind { ok, err, challenge, malformed };
  Kind kind = malformed;
  std::string text;   // after "+OK ", "-ERR " or "+ "
};

// One status line, with or without its line end.
Status parse_status(std::string_view line);

// The APOP timestamp of a greeting ("<...@...>"), empty when there is none.
std::string greeting_timestamp(std::string_view greeting);

// Undoes the dot-stuffing of a multi-line body as it streams in: a line
// that starts with ".." loses its first dot, and the line "." ends the
// body. Line ends are passed on as they are, so a message comes out byte
// for byte as stored.
class BodyDecoder {
 public:
  // Appends body bytes to `out` and returns how many bytes of `data` were
  // used: fewer than offered only once the end line has been seen (what is
  // left belongs to the next response).
  size_t decode(std::string_view data, std::string& out);
  bool done() const { return state_ == State::done; }

 private:
  enum class State { line_start, middle, dot, dot_cr, done };
  State state_ = State::line_start;
};

}  // namespace zarn::pop3
