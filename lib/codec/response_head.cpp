/*
 * Parses a response head line by line as bytes arrive. feed appends to text_, checks the limits
 * and gives each finished line to take_line, which reads the status line first, then fields, until
 * a blank line completes the head. Fields are stored as offsets into text_, with folded values
 * kept apart in joined_, and the lookups turn them back into views. Those views last until reset
 * or the destruction of the parser.
 */
#include "codec/response_head.h"

#include "util/strings.h"

#include <algorithm>
#include <cstring>

namespace zarn::codec {

ResponseHeadParser::ResponseHeadParser(size_t max_head_bytes, size_t max_line_bytes)
    : max_head_bytes_(max_head_bytes), max_line_bytes_(max_line_bytes) {}

// The limits and the status prefix stay, and a failed parser becomes usable again.
void ResponseHeadParser::reset() {
  // Buffers keep their capacity: the next head is usually much like this one.
  state_ = State::status_line;
  text_.clear();
  line_begin_ = 0;
  status_ = 0;
  version_ = 0;
  reason_.clear();
  line_spans_.clear();
  lines_.clear();
  fields_.clear();
  joined_.clear();
  error_code_ = ZARNE_OK;
  error_message_.clear();
}

// The failed state makes later feeds return at once with nothing consumed, while code and message
// stay readable.
ResponseHeadParser::Result ResponseHeadParser::fail(ZARNcode code, std::string message) {
  state_ = State::failed;
  error_code_ = code;
  error_message_ = std::move(message);
  return Result::error;
}

// Lets a reply that is plainly not HTTP fail at once instead of waiting for
// a line end that may never come.
bool ResponseHeadParser::prefix_can_be_http() const {
  // Only the bytes present so far are compared: "HT" may still become "HTTP/", but "SS" fails
  // without waiting for more.
  size_t n = std::min(text_.size(), status_prefix_.size());
  return text_.compare(0, n, status_prefix_.substr(0, n)) == 0;
}

std::string ResponseHeadParser::not_protocol(const char* why) const {
  // Drops the closing slash, so "HTTP/" is shown as "HTTP"; the prefix must not be empty.
  std::string_view name = status_prefix_.substr(0, status_prefix_.size() - 1);
  return "Server reply is not " + std::string(name) + ": " + why;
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
    // Bytes are stored before the checks below, which therefore also cover a line whose end has
    // not arrived.
    text_.append(start, take);
    consumed += take;

    if (state_ == State::status_line && !prefix_can_be_http()) {
      return fail(ZARNE_WEIRD_SERVER_REPLY, not_protocol("it does not begin with a status line"));
    }
    // Counts the line end too, and measures from line_begin_ so that pieces from earlier feeds are
    // included.
    if (text_.size() - line_begin_ > max_line_bytes_) {
      return fail(ZARNE_HEADER_TOO_LARGE, "Response header line longer than " +
                                              std::to_string(max_line_bytes_) + " bytes");
    }
    if (text_.size() > max_head_bytes_) {
      return fail(ZARNE_HEADER_TOO_LARGE, "Response header block larger than " +
                                              std::to_string(max_head_bytes_) + " bytes");
    }
    if (!newline) break;

    Span line{line_begin_, text_.size() - line_begin_};
    // Moved on before the line is parsed, so the next line is measured from its own start.
    line_begin_ = text_.size();
    Result result = take_line(line);
    if (result != Result::need_more) return result;
  }
  return Result::need_more;
}

// A CR not followed by LF inside a line becomes a space (RFC 9112 section
// 2.2): left alone, whoever shows or stores the line would see it end there.
void ResponseHeadParser::blank_bare_carriage_returns(Span line) {
  // Leaves the line's own ending alone, whether LF or CR LF. In "a", CR, "b", CR, LF only the
  // first CR changes, and since the length stays the same, spans remain right.
  size_t end = line.begin + line.size;
  if (end > line.begin && text_[end - 1] == '\n') --end;
  if (end > line.begin && text_[end - 1] == '\r') --end;
  for (size_t i = line.begin; i < end; ++i)
    if (text_[i] == '\r') text_[i] = ' ';
}

ResponseHeadParser::Result ResponseHeadParser::take_line(Span line) {
  // Has to come before parsing, so that the parsed fields and the raw lines show the same text.
  blank_bare_carriage_returns(line);
  line_spans_.push_back(line);
  std::string_view content = without_line_end(text(line));
  if (state_ == State::status_line) {
    if (!parse_status_line(content)) {
      return fail(ZARNE_WEIRD_SERVER_REPLY, not_protocol("malformed status line"));
    }
    state_ = State::fields;
    return Result::need_more;
  }

  if (content.empty()) {
    // The text no longer grows, so views into it stay valid from here on.
    lines_.reserve(line_spans_.size());
    for (Span span : line_spans_) lines_.push_back(text(span));
    state_ = State::done;
    return Result::complete;
  }
  if (is_blank(content.front())) {
    // Obsolete line folding: the text continues the previous field's value.
    fold_into_last_field(trim_blanks(content));
  } else {
    // The span is shortened to leave out the line end, which line_spans_ keeps for raw_lines().
    add_field_line(Span{line.begin, content.size()});
  }
  return Result::need_more;
}

// Continuation text with no field before it is ignored. Otherwise the value is copied to joined_
// at its first fold, because text_ still has the line end between the pieces.
void ResponseHeadParser::fold_into_last_field(std::string_view more) {
  if (fields_.empty() || more.empty()) return;
  Field& field = fields_.back();
  if (field.joined < 0) {
    // An index rather than a pointer, because joined_ may move its strings as it grows.
    field.joined = static_cast<int>(joined_.size());
    joined_.emplace_back(text(field.value));
  }
  std::string& value = joined_[static_cast<size_t>(field.joined)];
  // "a" continued by "b" becomes "a b"; an empty first part gets no leading space.
  if (!value.empty()) value += ' ';
  value.append(more);
}

// "HTTP/" major ["." minor] SP 3DIGIT [SP reason]
bool ResponseHeadParser::parse_status_line(std::string_view line) {
  if (line.substr(0, status_prefix_.size()) != status_prefix_) return false;
  line.remove_prefix(status_prefix_.size());
  if (line.empty() || !is_ascii_digit(line[0])) return false;
  int major = line[0] - '0';
  int minor = 0;
  line.remove_prefix(1);
  if (!line.empty() && line[0] == '.') {
    if (line.size() < 2 || !is_ascii_digit(line[1])) return false;
    minor = line[1] - '0';
    line.remove_prefix(2);
  }
  if (line.empty() || line[0] != ' ') return false;
  while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  if (line.size() < 3 || !is_ascii_digit(line[0]) || !is_ascii_digit(line[1]) || !is_ascii_digit(line[2]))
    return false;
  // Refuses a fourth digit, so "2000" is not read as 200.
  if (line.size() > 3 && !is_blank(line[3])) return false;
  int status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // Three digits can still be too small, as in "099".
  if (status < 100) return false;

  version_ = major * 10 + minor;
  status_ = status;
  reason_ = std::string(trim_blanks(line.substr(3)));
  return true;
}

void ResponseHeadParser::add_field_line(Span line) {
  std::string_view content = text(line);
  size_t colon = content.find(':');
  // A line without a colon carries no field; it still reaches the caller
  // through raw_lines().
  if (colon == std::string_view::npos || colon == 0) return;
  std::string_view name = trim_blanks(content.substr(0, colon));
  std::string_view value = trim_blanks(content.substr(colon + 1));
  if (name.empty()) return;
  // Turns a view back into an offset by pointer distance, so the piece must lie inside content,
  // which itself starts at line.begin in text_.
  auto offset = [&](std::string_view piece) {
    return line.begin + static_cast<size_t>(piece.data() - content.data());
  };
  fields_.push_back(Field{Span{offset(name), name.size()}, Span{offset(value), value.size()}});
}

std::string_view ResponseHeadParser::value_of(const Field& field) const {
  // Once a field was folded, its span covers just the first piece, so the joined copy takes
  // precedence.
  if (field.joined >= 0) return joined_[static_cast<size_t>(field.joined)];
  return text(field.value);
}

// Calls visit with each matching value in the order received until it returns false. Comparing
// sizes first spares the case-insensitive comparison for most names.
template <class Visit>
void ResponseHeadParser::for_each_value(std::string_view name, Visit visit) const {
  for (const Field& field : fields_) {
    if (field.name.size == name.size() && iequals(text(field.name), name)) {
      if (!visit(value_of(field))) return;
    }
  }
}

// A field that is present but empty gives an empty view, while a missing field gives no value.
std::optional<std::string_view> ResponseHeadParser::get(std::string_view name) const {
  std::optional<std::string_view> found;
  for_each_value(name, [&](std::string_view value) {
    found = value;
    return false;
  });
  return found;
}

std::vector<std::string_view> ResponseHeadParser::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for_each_value(name, [&](std::string_view value) {
    values.push_back(value);
    return true;
  });
  return values;
}

bool ResponseHeadParser::has_token(std::string_view name, std::string_view token) const {
  bool found = false;
  for_each_value(name, [&](std::string_view value) {
    while (!value.empty() && !found) {
      size_t comma = value.find(',');
      // Without a comma, substr takes the whole rest. For "keep-alive, Close" and the token
      // "close", the first piece fails, the prefix up to the comma is removed, and "Close" matches
      // after trimming.
      found = iequals(trim_blanks(value.substr(0, comma)), token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    // Ends the walk over further fields once the token is found.
    return !found;
  });
  return found;
}

}  // namespace zarn::codec
