// The request head: the library's own header fields merged with the
// caller's ZARNOPT_HTTPHEADER lines. A caller's "Name: value" replaces the
// library's field of that name, "Name:" with nothing after it removes it,
// and "Name;" sends the field with an empty value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::codec {

struct HeaderLine {
  std::string name;
  std::string value;
};

// What one caller line asks for.
struct UserHeader {
  enum class Kind { set, remove, empty, invalid };
  Kind kind = Kind::invalid;
  std::string name;
  std::string line;  // the text to send for set/empty (without CR LF)
};

UserHeader classify_user_header(std::string_view line);

// True when the caller's lines mention `name` at all (set, removed or empty).
bool user_mentions(const std::vector<std::string>& user, std::string_view name);
// The value the caller sets for `name`, if any ("" for "Name;").
std::optional<std::string> user_value(const std::vector<std::string>& user,
                                      std::string_view name);

// A request head is one line per field: a CR or LF inside a method, a
// field or a caller's line would let the text after it pose as fields of
// its own (or a second request). Names what holds one ("method", the field
// name, or the caller's line up to its colon), or nothing when all is clean.
std::optional<std::string> find_line_break(std::string_view method,
                                           const std::vector<HeaderLine>& builtin,
                                           const std::vector<std::string>& user);

// "METHOD target HTTP/1.x\r\n", the library's fields not overridden, then
// the caller's fields in their order, then the blank line.
std::string build_request_head(std::string_view method, std::string_view target, int version,
                               const std::vector<HeaderLine>& builtin,
                               const std::vector<std::string>& user);
// The same for a protocol built like HTTP: `protocol` ends the request line
// ("RTSP/1.0").
std::string build_request_head(std::string_view method, std::string_view target,
                               std::string_view protocol, const std::vector<HeaderLine>& builtin,
                               const std::vector<std::string>& user);

}  // namespace zarn::codec
