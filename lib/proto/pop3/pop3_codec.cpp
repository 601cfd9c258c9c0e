#include "proto/pop3/pop3_codec.h"

namespace zarn::pop3 {

namespace {

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The text after a status word: a blank separates it, and may be missing
// when there is no text.
bool split_status(std::string_view line, std::string_view word, std::string& text) {
  if (line.substr(0, word.size()) != word) return false;
  std::string_view rest = line.substr(word.size());
  if (!rest.empty() && rest.front() != ' ') return false;
  if (!rest.empty()) rest.remove_prefix(1);
  text.assign(rest);
  return true;
}

}  // namespace

Status parse_status(std::string_view line) {
  line = strip_line_end(line);
  Status status;
  if (split_status(line, "+OK", status.text)) {
    status.kind = Status::ok;
  } else if (split_status(line, "-ERR", status.text)) {
    status.kind = Status::err;
  } else if (split_status(line, "+", status.text)) {
    status.kind = Status::challenge;
  } else {
    status.text.assign(line.substr(0, 200));
  }
  return status;
}

std::string greeting_timestamp(std::string_view greeting) {
  size_t open = greeting.find('<');
  if (open == std::string_view::npos) return {};
  size_t close = greeting.find('>', open);
  if (close == std::string_view::npos) return {};
  std::string_view stamp = greeting.substr(open, close - open + 1);
  if (stamp.find('@') == std::string_view::npos) return {};
  return std::string(stamp);
}

size_t BodyDecoder::decode(std::string_view data, std::string& out) {
  size_t i = 0;
  for (; i < data.size() && state_ != State::done; ++i) {
    char c = data[i];
    switch (state_) {
      case State::line_start:
        if (c == '.') {
          state_ = State::dot;
          break;
        }
        out += c;
        state_ = c == '\n' ? State::line_start : State::middle;
        break;
      case State::middle: {
        // The rest of the line goes out in one piece.
        size_t lf = data.find('\n', i);
        size_t end = lf == std::string_view::npos ? data.size() : lf + 1;
        out.append(data.substr(i, end - i));
        i = end - 1;
        if (lf != std::string_view::npos) state_ = State::line_start;
        break;
      }
      case State::dot:
        if (c == '\r') {
          state_ = State::dot_cr;
        } else if (c == '\n') {
          state_ = State::done;  // a bare LF after the dot still ends the body
        } else {
          // ".." is a stuffed dot; any other character after a lone dot
          // breaks the rule, and the dot is kept rather than lost.
          if (c != '.') out += '.';
          out += c;
          state_ = State::middle;
        }
        break;
      case State::dot_cr:
        if (c == '\n') {
          state_ = State::done;
        } else {
          out += ".\r";
          out += c;
          state_ = State::middle;
        }
        break;
      case State::done:
        break;
    }
  }
  return i;
}

}  // namespace zarn::pop3
