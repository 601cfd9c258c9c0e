/*
 * Turns the bytes of an HTTP response head, arriving in pieces of any size, into a status, a
 * version, a reason and a list of fields. feed() gathers bytes in pending_ until a line ends and
 * hands the line to take_line(), which moves the state from the status line to the fields and, at
 * the empty line, to done. An error moves it to failed; both end states hold until reset(). The
 * lookups search the fields stored so far.
 */
#include "http/response_head.h"

#include "util/strings.h"

#include <algorithm>
#include <cstring>

namespace zarn::http {
namespace {

constexpr std::string_view kHttpPrefix = "HTTP/";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The line without its CR LF or LF.
std::string_view line_content(std::string_view line) {
  // The LF goes first, because a CR before it is at the back only once the LF is gone.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

ResponseHeadParser::ResponseHeadParser(size_t max_head_bytes, size_t max_line_bytes)
    : max_head_bytes_(max_head_bytes), max_line_bytes_(max_line_bytes) {}

void ResponseHeadParser::reset() {
  state_ = State::status_line;
  pending_.clear();
  head_bytes_ = 0;
  status_ = 0;
  version_ = 0;
  reason_.clear();
  raw_lines_.clear();
  fields_.clear();
  error_code_ = ZARNE_OK;
  error_message_.clear();
}

ResponseHeadParser::Result ResponseHeadParser::fail(ZARNcode code, std::string message) {
  state_ = State::failed;
  error_code_ = code;
  error_message_ = std::move(message);
  return Result::error;
}

// Lets a reply that is plainly not HTTP fail at once instead of waiting for
// a line end that may never come.
bool ResponseHeadParser::prefix_can_be_http() const {
  // Compares only as many bytes as have arrived: "HT" passes and waits for more, while "HX" fails
  // after two bytes.
  size_t n = std::min(pending_.size(), kHttpPrefix.size());
  return pending_.compare(0, n, kHttpPrefix.substr(0, n)) == 0;
}

ResponseHeadParser::Result ResponseHeadParser::feed(const char* data, size_t length,
                                                    size_t& consumed) {
  consumed = 0;
  if (state_ == State::failed) return Result::error;
  if (state_ == State::done) return Result::complete;

  while (consumed < length) {
    const char* start = data + consumed;
    size_t available = length - consumed;
    const void* newline = std::memchr(start, '\n', available);
    size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - start) + 1
                          : available;
    pending_.append(start, take);
    consumed += take;

    if (state_ == State::status_line && !prefix_can_be_http()) {
      return fail(ZARNE_WEIRD_SERVER_REPLY,
                  "Server reply is not HTTP: it does not begin with an HTTP status line");
    }
    // Both limits are tested before the line is known to be complete, so a line that never ends
    // fails too. The line end counts, and a size equal to the limit still passes.
    if (pending_.size() > max_line_bytes_) {
      return fail(ZARNE_HEADER_TOO_LARGE, "Response header line longer than " +
                                              std::to_string(max_line_bytes_) + " bytes");
    }
    // head_bytes_ holds finished lines only, so the pending one is added: 900 + 200 fails a limit
    // of 1000.
    if (head_bytes_ + pending_.size() > max_head_bytes_) {
      return fail(ZARNE_HEADER_TOO_LARGE, "Response header block larger than " +
                                              std::to_string(max_head_bytes_) + " bytes");
    }
    if (!newline) break;

    std::string line;
    line.swap(pending_);
    head_bytes_ += line.size();
    Result result = take_line(std::move(line));
    // On complete, consumed stops just past the empty line, so the start of a body in the same
    // data is left to the caller.
    if (result != Result::need_more) return result;
  }
  return Result::need_more;
}

ResponseHeadParser::Result ResponseHeadParser::take_line(std::string line) {
  // content points into line, so line may be moved into raw_lines_ only after the last use of
  // content.
  std::string_view content = line_content(line);
  if (state_ == State::status_line) {
    if (!parse_status_line(content)) {
      return fail(ZARNE_WEIRD_SERVER_REPLY,
                  "Server reply is not HTTP: malformed status line");
    }
    raw_lines_.push_back(std::move(line));
    state_ = State::fields;
    return Result::need_more;
  }

  if (content.empty()) {
    raw_lines_.push_back(std::move(line));
    state_ = State::done;
    return Result::complete;
  }
  if (is_blank(content.front())) {
    // Obsolete line folding: the text continues the previous field's value.
    std::string_view more = trim_blanks(content);
    // A continuation before any field, or one of blanks alone, changes no value.
    if (!fields_.empty() && !more.empty()) {
      std::string& value = fields_.back().value;
      if (!value.empty()) value += ' ';
      value.append(more);
    }
  } else {
    add_field_line(content);
  }
  raw_lines_.push_back(std::move(line));
  return Result::need_more;
}

// "HTTP/" major ["." minor] SP 3DIGIT [SP reason]
bool ResponseHeadParser::parse_status_line(std::string_view line) {
  if (line.substr(0, kHttpPrefix.size()) != kHttpPrefix) return false;
  line.remove_prefix(kHttpPrefix.size());
  if (line.empty() || !is_digit(line[0])) return false;
  int major = line[0] - '0';
  int minor = 0;
  line.remove_prefix(1);
  // The minor digit is optional: "HTTP/2" gives version_ 20, "HTTP/1.1" gives 11.
  if (!line.empty() && line[0] == '.') {
    if (line.size() < 2 || !is_digit(line[1])) return false;
    minor = line[1] - '0';
    line.remove_prefix(2);
  }
  if (line.empty() || line[0] != ' ') return false;
  while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]))
    return false;
  if (line.size() > 3 && !is_blank(line[3])) return false;
  int status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (status < 100) return false;

  // Stored only once the checks have passed, so a refused line leaves these members as they were.
  version_ = major * 10 + minor;
  status_ = status;
  reason_ = std::string(trim_blanks(line.substr(3)));
  return true;
}

void ResponseHeadParser::add_field_line(std::string_view line) {
  size_t colon = line.find(':');
  // A line without a colon carries no field; it still reaches the caller
  // through raw_lines().
  if (colon == std::string_view::npos || colon == 0) return;
  std::string_view name = trim_blanks(line.substr(0, colon));
  if (name.empty()) return;
  fields_.push_back(HeaderField{std::string(name), std::string(trim_blanks(line.substr(colon + 1)))});
}

// The first field of that name wins. The view points into fields_, so it must not outlive a
// reset() or further feeding.
std::optional<std::string_view> ResponseHeadParser::get(std::string_view name) const {
  for (const HeaderField& field : fields_) {
    if (iequals(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> ResponseHeadParser::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const HeaderField& field : fields_) {
    if (iequals(field.name, name)) values.emplace_back(field.value);
  }
  return values;
}

bool ResponseHeadParser::has_token(std::string_view name, std::string_view token) const {
  for (std::string_view value : get_all(name)) {
    while (!value.empty()) {
      // For "keep-alive, Upgrade" the comma is at 10: the first item is "keep-alive", 11
      // characters go, and " Upgrade" is trimmed and compared next.
      size_t comma = value.find(',');
      std::string_view item = trim_blanks(value.substr(0, comma));
      if (iequals(item, token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace zarn::http
