/*
 * Cuts server bytes into replies and rewrites an upload for DATA, both with state kept between
 * calls, so input may be split anywhere. feed() gathers one line at a time and finish_line() adds
 * it to the pending reply until a last line completes it; take() must then fetch it before feeding
 * goes on. The encoder carries two flags from chunk to chunk, and finish() reads one of them to
 * choose the end marker.
 */
#include "proto/smtp/smtp_codec.h"

#include "util/strings.h"

namespace zarn::smtp {

std::string Reply::text() const {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

bool Reply::has_line(std::string_view keyword) const {
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The keyword must end there too: "SIZE" finds "SIZE 1000" but not "SIZEX".
    if (istarts_with(line, keyword) &&
        (line.size() == keyword.size() || line[keyword.size()] == ' ' || line[keyword.size()] == '='))
      return true;
  }
  return false;
}

ReplyReader::Status ReplyReader::feed(std::string_view data, size_t& used) {
  used = 0;
  while (used < data.size()) {
    size_t end = data.find('\n', used);
    size_t take = (end == std::string_view::npos ? data.size() : end + 1) - used;
    // Tested before appending, so a line that never ends cannot grow the buffer without bound; the
    // 2 leaves room for CR LF.
    if (line_.size() + take > max_line_ + 2) {
      error_ = "reply line longer than " + std::to_string(max_line_) + " bytes";
      return Status::malformed;
    }
    line_.append(data.substr(used, take));
    used += take;
    if (end == std::string_view::npos) break;
    Status status = finish_line();
    if (status != Status::need_more) return status;
  }
  return Status::need_more;
}

ReplyReader::Status ReplyReader::finish_line() {
  std::string_view line = line_;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  bool digits = line.size() >= 3 && is_ascii_digit(line[0]) && is_ascii_digit(line[1]) &&
                is_ascii_digit(line[2]);
  if (!digits || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    error_ = "reply line does not start with a three-digit code: " + std::string(line.substr(0, 80));
    return Status::malformed;
  }
  int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (!reply_.lines.empty() && code != reply_.code) {
    error_ = "reply lines carry different codes";
    return Status::malformed;
  }
  reply_.code = code;
  bool more = line.size() > 3 && line[3] == '-';
  // A bare "250" has no fourth character: it ends the reply and adds an empty text.
  reply_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
  line_.clear();
  return more ? Status::need_more : Status::complete;
}

Reply ReplyReader::take() {
  Reply out = std::move(reply_);
  reply_ = Reply();
  return out;
}

void DataEncoder::encode(std::string_view chunk, std::string& out) {
  out.reserve(out.size() + chunk.size() + chunk.size() / 32 + 2);
  size_t at = 0;
  // A line at a time: the text up to its LF is copied whole.
  while (at < chunk.size()) {
    if (line_start_ && chunk[at] == '.') out += '.';
    size_t lf = chunk.find('\n', at);
    size_t end = lf == std::string_view::npos ? chunk.size() : lf;
    if (end > at) {
      out.append(chunk.substr(at, end - at));
      after_cr_ = chunk[end - 1] == '\r';
      line_start_ = false;
    }
    if (lf == std::string_view::npos) break;
    // The flag outlives the chunk, so "a\r" followed by "\n" gives "a\r\n" and not "a\r\r\n".
    out += after_cr_ ? "\n" : "\r\n";
    line_start_ = true;
    after_cr_ = false;
    at = lf + 1;
  }
}

std::string DataEncoder::finish() const { return line_start_ ? ".\r\n" : "\r\n.\r\n"; }

}  // namespace zarn::smtp
