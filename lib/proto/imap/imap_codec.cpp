/*
 * Turns the bytes of an IMAP connection into whole responses, and turns strings and URL paths into
 * pieces of commands, doing no I/O itself. The caller hands each chunk to feed(), which gathers
 * lines and literals in a single Response and has finish_line() decide at each line end whether
 * the response is done or a literal follows. After a complete response, take() has to empty the
 * reader before the rest of the chunk is fed. The free functions keep no state: some pick words,
 * codes and numbers out of a response text, while others choose a string's quoted form or split a
 * URL path into a UrlTarget.
 */
#include "proto/imap/imap_codec.h"

#include "util/strings.h"
#include "util/url.h"

#include <charconv>

namespace zarn::imap {

namespace {

// Drops one LF and then at most one CR, so a bare LF also ends a line and "a\r\r\n" keeps its
// first CR.
std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The size of the literal announced at the end of a line ("{123}" or the
// non-synchronising "{123+}"), if there is one.
std::optional<uint64_t> trailing_literal(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  // Nineteen digits always fit in uint64_t, so the conversion below cannot overflow. "{}" and
  // "{+}" leave no digits and count as ordinary text.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number has to fill the braces: "{12a}" parses as 12 but stops early, so it is not a
  // literal.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_atom_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
      return false;
    default:
      return true;
  }
}

}  // namespace

ResponseReader::Status ResponseReader::feed(std::string_view data, size_t& used) {
  used = 0;
  std::string& raw = response_.raw;
  while (used < data.size()) {
    if (in_literal_) {
      // Literal bytes are copied by count and never searched for line ends, since a message body
      // holds many of its own. If the chunk runs out first, literal_left_ carries the remainder
      // over to the next feed().
      size_t take = static_cast<size_t>(std::min<uint64_t>(literal_left_, data.size() - used));
      raw.append(data.substr(used, take));
      used += take;
      literal_left_ -= take;
      if (literal_left_ > 0) break;
      in_literal_ = false;
      // The same response goes on after the literal. Moving line_start_ here keeps the literal out
      // of the line length limit and tells finish_line() that this is not the first line.
      line_start_ = raw.size();
      continue;
    }
    size_t end = data.find('\n', used);
    size_t take = (end == std::string_view::npos ? data.size() : end + 1) - used;
    // Checked before appending, so a peer that sends no line end cannot grow raw without bound.
    // The extra 2 leaves room for CR LF.
    if (raw.size() - line_start_ + take > max_line_ + 2) {
      error_ = "response line longer than " + std::to_string(max_line_) + " bytes";
      return Status::malformed;
    }
    raw.append(data.substr(used, take));
    used += take;
    if (end == std::string_view::npos) break;
    Status status = finish_line(line_start_);
    if (status != Status::need_more) return status;
  }
  return Status::need_more;
}

ResponseReader::Status ResponseReader::finish_line(size_t line_start) {
  std::string_view line = without_line_end(std::string_view(response_.raw).substr(line_start));
  // Only the first line, at offset 0 of raw, decides kind, tag and text. Lines after a literal
  // start further on and are just scanned for another literal.
  if (line_start == 0) {
    if (line.substr(0, 2) == "* " || line == "*") {
      response_.kind = Response::untagged;
      response_.text.assign(line.substr(std::min<size_t>(2, line.size())));
    } else if (line.substr(0, 1) == "+") {
      response_.kind = Response::continuation;
      // The min() covers a bare "+", where the offset 2 would lie past the end and make substr()
      // throw.
      response_.text.assign(line.substr(std::min<size_t>(2, line.size())));
      line_start_ = 0;
      return Status::complete;  // a continuation request never carries a literal
    } else {
      size_t blank = line.find(' ');
      // A tagged line needs a non-empty tag and a blank: "A1 OK done" gives tag "A1" and text "OK
      // done", while "A1" alone is malformed.
      if (blank == 0 || blank == std::string_view::npos) {
        error_ = "response without a tag: " + std::string(line.substr(0, 80));
        return Status::malformed;
      }
      response_.kind = Response::tagged;
      response_.tag.assign(line.substr(0, blank));
      response_.text.assign(line.substr(blank + 1));
    }
  }
  std::optional<uint64_t> literal = trailing_literal(line);
  if (!literal) {
    line_start_ = 0;
    return Status::complete;
  }
  if (*literal > max_literal_) {
    error_ = "literal of " + std::to_string(*literal) + " bytes is too large";
    return Status::malformed;
  }
  // The offset is where the literal's first byte will land, because the announcing line, with its
  // line end, is already in raw.
  response_.literals.push_back({response_.raw.size(), static_cast<size_t>(*literal)});
  literal_left_ = *literal;
  // "{0}" brings no bytes, so the reader goes straight on to the rest of the line.
  in_literal_ = literal_left_ > 0;
  line_start_ = response_.raw.size();
  return Status::need_more;
}

void ResponseReader::skip_literal(size_t n) {
  if (!in_literal_) return;
  n = static_cast<size_t>(std::min<uint64_t>(n, literal_left_));
  literal_left_ -= n;
  // Once part of a literal is skipped, raw no longer holds the recorded range, so
  // Response::literal() has to return an empty view for it.
  response_.literals.back().kept = false;
  if (literal_left_ == 0) {
    in_literal_ = false;
    line_start_ = response_.raw.size();
  }
}

// Belongs after Status::complete, when no literal is pending: the literal counters are not reset
// here.
Response ResponseReader::take() {
  Response out = std::move(response_);
  response_ = Response();
  line_start_ = 0;
  return out;
}

std::string status_word(std::string_view text) {
  for (std::string_view word : {"OK", "NO", "BAD", "PREAUTH", "BYE"}) {
    // The word must end at a blank or at the end of the text, so "NOOP" is not taken for "NO".
    if (istarts_with(text, word) && (text.size() == word.size() || text[word.size()] == ' '))
      return std::string(word);
  }
  return {};
}

std::string response_code(std::string_view text) {
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string_view rest = text.substr(blank + 1);
  if (rest.empty() || rest.front() != '[') return {};
  size_t close = rest.find(']');
  if (close == std::string_view::npos) return {};
  return std::string(rest.substr(1, close - 1));
}

std::vector<std::string> capabilities(std::string_view text) {
  std::vector<std::string> words;
  if (!istarts_with(text, "CAPABILITY")) return words;
  text.remove_prefix(10);
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    size_t end = text.find_first_of(" ]", at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) {
      std::string word(text.substr(at, end - at));
      for (char& c : word) c = ascii_toupper(c);
      words.push_back(std::move(word));
    }
    // Inside a response code the list ends at ']', and the human-readable text behind it must not
    // be read as capabilities.
    if (end < text.size() && text[end] == ']') break;
    at = end;
  }
  return words;
}

std::optional<uint64_t> code_number(std::string_view text, std::string_view name) {
  // The bracket and the blank make the name match whole: "UID" does not find "[UIDNEXT 7]".
  std::string needle = "[" + std::string(name) + " ";
  size_t at = ifind(text, needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(at + needle.size());
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits may be followed by anything, normally ']'. A number too large for uint64_t counts as
  // absent.
  if (ec != std::errc() || end == digits.data()) return std::nullopt;
  return value;
}

Quoting quoting_for(std::string_view value) {
  // An empty string cannot be an atom, as it would vanish from the command, so it becomes "" in
  // quotes.
  bool atom = !value.empty();
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n' || c == '\0' || u >= 0x80) return Quoting::literal;
    if (!is_atom_char(c)) atom = false;
  }
  return atom ? Quoting::atom : Quoting::quoted;
}

std::string quote(std::string_view value) {
  switch (quoting_for(value)) {
    case Quoting::atom:
      return std::string(value);
    case Quoting::literal:
      // The count is in bytes, not characters: "Entwürfe" in UTF-8 gives {9}.
      return "{" + std::to_string(value.size()) + "}";
    case Quoting::quoted:
      break;
  }
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

bool take_parameter(std::string_view item, UrlTarget& out, std::string& error) {
  size_t eq = item.find('=');
  std::string_view name = item.substr(0, eq);
  std::string value;
  if (eq == std::string_view::npos || !percent_decode(item.substr(eq + 1), value)) {
    error = "malformed IMAP URL parameter: " + std::string(item);
    return false;
  }
  if (iequals(name, "UIDVALIDITY")) {
    out.uidvalidity = value;
  } else if (iequals(name, "UID")) {
    out.uid = value;
  } else if (iequals(name, "MAILINDEX")) {
    out.mailindex = value;
  } else if (iequals(name, "SECTION")) {
    out.section = value;
  } else if (iequals(name, "PARTIAL")) {
    out.partial = value;
  } else {
    error = "unknown IMAP URL parameter: " + std::string(name);
    return false;
  }
  return true;
}

// Each ';'-separated parameter of one path segment (the first item, before
// any ';', is returned as the segment's own text).
bool split_segment(std::string_view segment, std::string_view& head, UrlTarget& out, std::string& error) {
  // Empty items, as in ";;", are skipped, and a repeated parameter overwrites the earlier value.
  size_t semi = segment.find(';');
  head = segment.substr(0, semi);
  while (semi != std::string_view::npos) {
    size_t next = segment.find(';', semi + 1);
    std::string_view item = segment.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1);
    if (!item.empty() && !take_parameter(item, out, error)) return false;
    semi = next;
  }
  return true;
}

}  // namespace

bool parse_url_target(std::string_view path, std::string_view query, UrlTarget& out, std::string& error) {
  out = UrlTarget();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The mailbox may itself contain '/' (hierarchy); the message parts
  // start at the first segment that begins with ';'.
  size_t parts = path.find("/;");
  // For "INBOX;UIDVALIDITY=42/;UID=7;SECTION=1.2" this is "INBOX;UIDVALIDITY=42", and the loop
  // below then sees ";UID=7;SECTION=1.2", whose head is empty and ignored.
  std::string_view mailbox_part = path.substr(0, parts);
  std::string_view head;
  if (!split_segment(mailbox_part, head, out, error)) return false;
  if (!percent_decode(head, out.mailbox)) {
    error = "malformed escape in IMAP mailbox name";
    return false;
  }
  while (parts != std::string_view::npos) {
    size_t next = path.find("/;", parts + 2);
    std::string_view segment = path.substr(parts + 1, next == std::string_view::npos ? next : next - parts - 1);
    if (!split_segment(segment, head, out, error)) return false;
    parts = next;
  }
  if (!percent_decode(query, out.query)) {
    error = "malformed escape in IMAP search query";
    return false;
  }
  // Every part but the (quoted) mailbox goes into a command line as it is:
  // an escaped line break would end the command and start another.
  for (const std::string* part : {&out.uidvalidity, &out.uid, &out.mailindex, &out.section, &out.partial, &out.query}) {
    // Runs on the decoded values, so "%0D%0A" is caught too. The explicit length 3 keeps the NUL
    // in the set, which a plain C string would end at.
    if (part->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      error = "IMAP URL with a line break or NUL in a parameter or the query";
      return false;
    }
  }
  return true;
}

}  // namespace zarn::imap
