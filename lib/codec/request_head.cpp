/*
 * Merges the library's header fields with the caller's lines into the text of a request head.
 * classify_user_header decides what each caller line means, and the other functions build on that
 * answer, so they agree on which lines count. find_line_break is a separate step to run before
 * build_request_head, which copies its arguments as given.
 */
#include "codec/request_head.h"

#include <algorithm>
#include <ctime>

#include "util/strings.h"

namespace zarn::codec {

namespace {

// Rejects control characters, spaces and the two separators, since a name holding one could not be
// told apart from the rest of its line.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c <= ' ' || c == ':' || c == ';' || c == 0x7f) return false;
  return true;
}

}  // namespace

UserHeader classify_user_header(std::string_view line) {
  UserHeader out;
  line = trim_line(line);
  size_t colon = line.find(':');
  size_t semicolon = line.find(';');
  // Whichever separator comes first decides: "A: x;y" is a field with the value "x;y", while in
  // "A;x:y" the semicolon leads and the text after it makes the line invalid.
  if (colon != std::string_view::npos && (semicolon == std::string_view::npos || colon < semicolon)) {
    out.name = std::string(trim_line(line.substr(0, colon)));
    // A fresh object drops the rejected name, so an invalid line leaves nothing to match on.
    if (!valid_name(out.name)) return UserHeader{};
    std::string_view value = trim_line(line.substr(colon + 1));
    if (value.empty()) {
      out.kind = UserHeader::Kind::remove;
    } else {
      out.kind = UserHeader::Kind::set;
      out.line = std::string(line);
    }
    return out;
  }
  if (semicolon != std::string_view::npos && trim_line(line.substr(semicolon + 1)).empty()) {
    out.name = std::string(trim_line(line.substr(0, semicolon)));
    if (!valid_name(out.name)) return UserHeader{};
    out.kind = UserHeader::Kind::empty;
    // "X-Note;" is sent as "X-Note:", because the form with a bare colon already means removal.
    out.line = out.name + ":";
    return out;
  }
  return out;
}

// Removal lines count as well, which is how build_request_head drops a library field without
// sending a replacement.
bool user_mentions(const std::vector<std::string>& user, std::string_view name) {
  for (const std::string& line : user) {
    UserHeader h = classify_user_header(line);
    if (h.kind != UserHeader::Kind::invalid && iequals(h.name, name)) return true;
  }
  return false;
}

// Lines are applied in order, so the last one for a name wins, and a later "Name:" clears a value
// found before it.
std::optional<std::string> user_value(const std::vector<std::string>& user,
                                      std::string_view name) {
  std::optional<std::string> found;
  for (const std::string& line : user) {
    UserHeader h = classify_user_header(line);
    // Invalid lines have an empty name and so are passed over here.
    if (!iequals(h.name, name)) continue;
    if (h.kind == UserHeader::Kind::set)
      found = std::string(trim_line(std::string_view(h.line).substr(h.line.find(':') + 1)));
    else if (h.kind == UserHeader::Kind::empty)
      found = std::string();
    else if (h.kind == UserHeader::Kind::remove)
      found.reset();
  }
  return found;
}

namespace {

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> find_line_break(std::string_view method,
                                           const std::vector<HeaderLine>& builtin,
                                           const std::vector<std::string>& user) {
  if (has_line_break(method)) return std::string("method");
  for (const HeaderLine& h : builtin)
    if (has_line_break(h.name) || has_line_break(h.value)) return h.name;
  for (const std::string& line : user) {
    if (!has_line_break(line)) continue;
    std::string_view name(line);
    // Cuts at the colon or the break, whichever is first: "X-A: 1", CR LF, "X-B: 2" reports "X-A".
    // A break is known to exist, so the minimum is a real position even without a colon.
    name = name.substr(0, std::min(name.find(':'), name.find_first_of("\r\n")));
    return std::string(name);
  }
  return std::nullopt;
}

std::string build_request_head(std::string_view method, std::string_view target, int version,
                               const std::vector<HeaderLine>& builtin,
                               const std::vector<std::string>& user) {
  // Any version other than 10 is sent as HTTP/1.1.
  return build_request_head(method, target, version == 10 ? "HTTP/1.0" : "HTTP/1.1", builtin, user);
}

std::string build_request_head(std::string_view method, std::string_view target,
                               std::string_view protocol, const std::vector<HeaderLine>& builtin,
                               const std::vector<std::string>& user) {
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(target).append(" ").append(protocol).append("\r\n");
  for (const HeaderLine& h : builtin) {
    // Compared for each library field against the caller's lines, ignoring case, so "accept: x"
    // replaces "Accept".
    if (user_mentions(user, h.name)) continue;
    head.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  for (const std::string& line : user) {
    UserHeader h = classify_user_header(line);
    // Removal lines have done their work above, and invalid lines are dropped without an error.
    if (h.kind == UserHeader::Kind::set || h.kind == UserHeader::Kind::empty)
      head.append(h.line).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

}  // namespace zarn::codec
