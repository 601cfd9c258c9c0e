#include "proto/ftp/reply.h"

#include "util/strings.h"

namespace zarn::ftp {

std::string_view Reply::last_text() const {
  std::string_view line = last_line();
  if (line.size() <= 3) return {};
  line.remove_prefix(4);  // the code and the blank or dash after it
  return line;
}

int reply_code_of(std::string_view line) {
  if (line.size() < 3) return 0;
  if (line[0] < '1' || line[0] > '5' || !is_ascii_digit(line[1]) || !is_ascii_digit(line[2])) return 0;
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

void ReplyReader::reset() {
  partial_.clear();
  code_ = 0;
  lines_.clear();
}

ReplyReader::Status ReplyReader::feed(std::string_view& input, Reply& reply) {
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::size_t piece = end == std::string_view::npos ? input.size() : end + 1;
    // The limit counts the line without its end.
    const std::size_t line_length = partial_.size() + (end == std::string_view::npos ? piece : end);
    if (line_length > max_line_ + 1) return Status::line_too_long;
    if (end == std::string_view::npos) {
      partial_.append(input);
      input.remove_prefix(input.size());
      return Status::need_more;
    }
    std::string_view line = input.substr(0, piece);
    input.remove_prefix(piece);
    Status status;
    if (partial_.empty()) {
      status = take_line(without_line_end(line), reply);
    } else {
      partial_.append(line);
      std::string whole = std::move(partial_);
      partial_.clear();
      status = take_line(without_line_end(whole), reply);
    }
    if (status != Status::need_more) return status;
  }
  return Status::need_more;
}

ReplyReader::Status ReplyReader::take_line(std::string_view line, Reply& reply) {
  if (line.size() > max_line_) return Status::line_too_long;
  const int code = reply_code_of(line);
  if (code_ == 0) {
    // The first line of a reply must carry a code.
    if (code == 0) return Status::malformed;
    lines_.emplace_back(line);
    if (line.size() > 3 && line[3] == '-') {
      code_ = code;
      return Status::need_more;
    }
  } else {
    // Inside a block any text may appear; only "ddd " with the opening
    // code (or "ddd" alone) closes it.
    lines_.emplace_back(line);
    if (code != code_ || (line.size() > 3 && line[3] != ' ')) return Status::need_more;
  }
  reply.code = code;
  reply.lines = std::move(lines_);
  lines_.clear();
  code_ = 0;
  return Status::complete;
}

}  // namespace zarn::ftp
