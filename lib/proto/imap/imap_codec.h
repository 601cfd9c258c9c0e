// Pure parts of an IMAP dialogue: assembling responses (tagged, untagged,
// continuation requests) with their literals from bytes in any split,
// reading status words, response codes and capabilities, quoting strings
// for commands, and the parts of an IMAP URL path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::imap {

struct Literal {
  size_t offset = 0;   // into Response::raw
  size_t size = 0;
  bool kept = true;    // false: passed on as it came (skip_literal), not in raw
};

struct Response {
  enum Kind { untagged, tagged, continuation };
  Kind kind = untagged;
  std::string tag;        // for tagged responses
  std::string raw;        // every byte of the response, literals and line ends included
  std::string text;       // first line after "* ", "+ " or the tag, without its line end
  std::vector<Literal> literals;

  std::string_view literal(size_t i) const {
    return literals[i].kept ? std::string_view(raw).substr(literals[i].offset, literals[i].size) : std::string_view();
  }
};

// A response is one line, or a line ending in "{n}" followed by n bytes and
// more of the same line, up to a line without a trailing literal.
class ResponseReader {
 public:
  enum class Status { need_more, complete, malformed };

  ResponseReader(size_t max_line = 1024 * 1024, uint64_t max_literal = uint64_t(1) << 40)
      : max_line_(max_line), max_literal_(max_literal) {}

  // Consumes bytes up to the end of one response; `used` says how many.
  Status feed(std::string_view data, size_t& used);
  Response take();
  const std::string& error() const { return error_; }
  // Bytes of a literal still expected: the reader wants them raw, not as
  // a line.
  uint64_t literal_left() const { return in_literal_ ? literal_left_ : 0; }
  // Counts `n` bytes of the pending literal as read without keeping them,
  // for a body the caller streams on itself.
  void skip_literal(size_t n);
  // The response being assembled (its first line and literals so far).
  const Response& current() const { return response_; }

 private:
  Status finish_line(size_t line_start);

  size_t max_line_;
  uint64_t max_literal_;
  Response response_;
  size_t line_start_ = 0;       // where the line being read starts in raw
  uint64_t literal_left_ = 0;   // bytes of a literal still to come
  bool in_literal_ = false;
  std::string error_;
};

// "OK", "NO", "BAD", "PREAUTH", "BYE" at the start of a response text, upper
// case, or empty when the text starts otherwise.
std::string status_word(std::string_view text);

// The text of a response code "[NAME args]" at the start of `text` after
// the status word, e.g. "UIDVALIDITY 3857529045"; empty when there is none.
std::string response_code(std::string_view text);

// Capability words of "CAPABILITY a b c" (as an untagged response text or a
// response code), upper-cased.
std::vector<std::string> capabilities(std::string_view text);

// The value of `NAME n` inside a response code anywhere in the text
// ("[UIDVALIDITY 42]"), if present.
std::optional<uint64_t> code_number(std::string_view text, std::string_view name);

// How a string is written in a command: an atom when it is safe as one, a
// quoted string when it has no line ends, NUL or 8-bit bytes, else it has
// to go as a literal (the caller sends it after a continuation request).
enum class Quoting { atom, quoted, literal };
Quoting quoting_for(std::string_view value);
// The atom or quoted form; for `literal` the "{n}" announcement.
std::string quote(std::string_view value);

// The parts of an IMAP URL path (RFC 5092 in the forms clients use):
// /<mailbox>[;UIDVALIDITY=n][/;UID=n][;SECTION=s][;PARTIAL=o.l] or
// /<mailbox>/;MAILINDEX=n; the query holds a search.
struct UrlTarget {
  std::string mailbox;         // URL-decoded
  std::string uidvalidity;
  std::string uid;
  std::string mailindex;
  std::string section;
  std::string partial;
  std::string query;           // URL-decoded search criteria
};
// False with `error` set for an unknown parameter or a malformed escape.
bool parse_url_target(std::string_view path, std::string_view query, UrlTarget& out, std::string& error);

}  // namespace zarn::imap
