// Incremental parser for one HTTP response head (status line and header
// fields). Pure bytes in, parsed head out: the engine owns the connection and
// feeds whatever arrived; the parser never reads past the blank line, so the
// bytes after `consumed` are the start of the body.
#pragma once

#include <zarn/zarn.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::codec {

class ResponseHeadParser {
 public:
  enum class Result { need_more, complete, error };

  static constexpr size_t kDefaultMaxHeadBytes = 100 * 1024;
  static constexpr size_t kDefaultMaxLineBytes = 100 * 1024;

  explicit ResponseHeadParser(size_t max_head_bytes = kDefaultMaxHeadBytes,
                              size_t max_line_bytes = kDefaultMaxLineBytes);

  // Consumes bytes up to and including the blank line that ends the head.
  // `consumed` tells how many of `data` were used (all of them unless the
  // result is complete or error). After error, error_code()/error_message()
  // say why and further feeds keep returning error until reset().
  Result feed(const char* data, size_t length, size_t& consumed);

  // Forget the parsed head and start on the next one (after a 1xx reply).
  void reset();

  // Reads the heads of another protocol built like HTTP's: the status line
  // starts with `prefix` ("RTSP/") instead of "HTTP/". Kept across reset().
  void set_status_prefix(std::string_view prefix) { status_prefix_ = prefix; }

  bool complete() const { return state_ == State::done; }

  // --- valid after complete ---
  int status() const { return status_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1, 20 for HTTP/2 (major * 10 + minor).
  int version() const { return version_; }
  const std::string& reason() const { return reason_; }
  bool informational() const { return status_ >= 100 && status_ < 200; }

  // Every line as received, status line first, line end (CR LF or LF) kept;
  // the closing blank line is the last entry.
  const std::vector<std::string_view>& raw_lines() const { return lines_; }
  // Bytes of this head on the wire, blank line included.
  size_t head_bytes() const { return text_.size(); }

  // Field values have their surrounding blanks trimmed and folded lines
  // joined by one space; names match case-insensitively.
  // First value of the named field, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the named field, in order received.
  std::vector<std::string_view> get_all(std::string_view name) const;
  // Whether any value of the named field lists `token` in its
  // comma-separated list (case-insensitive), e.g. Connection: close.
  bool has_token(std::string_view name, std::string_view token) const;

  ZARNcode error_code() const { return error_code_; }
  const std::string& error_message() const { return error_message_; }

 private:
  enum class State { status_line, fields, done, failed };

  // Offsets into text_: the head is kept as one string that may still grow
  // while it is parsed, so pieces are located by position, not by pointer.
  struct Span {
    size_t begin = 0;
    size_t size = 0;
  };
  struct Field {
    Span name;
    Span value;
    int joined = -1;  // index into joined_ once folded lines extended the value
  };

  Result fail(ZARNcode code, std::string message);
  bool prefix_can_be_http() const;
  std::string not_protocol(const char* why) const;
  void blank_bare_carriage_returns(Span line);
  Result take_line(Span line);
  bool parse_status_line(std::string_view line);
  void add_field_line(Span line);
  void fold_into_last_field(std::string_view more);
  std::string_view text(Span span) const { return std::string_view(text_).substr(span.begin, span.size); }
  std::string_view value_of(const Field& field) const;
  template <class Visit>
  void for_each_value(std::string_view name, Visit visit) const;

  size_t max_head_bytes_;
  size_t max_line_bytes_;
  std::string_view status_prefix_ = "HTTP/";  // points at a literal
  State state_ = State::status_line;
  std::string text_;       // the head's bytes so far, the unfinished line last
  size_t line_begin_ = 0;  // where the unfinished line starts in text_
  int status_ = 0;
  int version_ = 0;
  std::string reason_;
  std::vector<Span> line_spans_;
  std::vector<std::string_view> lines_;  // filled once the head is complete
  std::vector<Field> fields_;
  std::vector<std::string> joined_;
  ZARNcode error_code_ = ZARNE_OK;
  std::string error_message_;
};

}  // namespace zarn::codec
