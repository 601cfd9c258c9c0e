/*
 * Turns a URL path into one command line and recognises where the reply to a command ends. The
 * path is split at its colons while still percent-encoded, and each field is decoded, checked for
 * line breaks and quoted on its own, so an encoded colon or blank stays inside its word. Paths
 * without a known lookup name go through a looser route that only swaps colons for spaces. The
 * reply side keeps one bit of state between lines: whether text is being read.
 */
#include "proto/dict/command.h"

#include <vector>

#include "util/strings.h"
#include "util/url.h"

namespace zarn::dict {

namespace {

ZARNcode malformed(std::string& error, std::string_view why) {
  error = std::string(why);
  return ZARNE_URL_MALFORMAT;
}

// The explicit length 3 keeps the NUL in the search set; without it the literal would end there. A
// decoded CR or LF would otherwise start a second command on the connection.
bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Keeps empty fields, so positions stay fixed: "m:cat::prefix" gives "m", "cat", "", "prefix". At
// the last field `colon` is npos and substr cuts the huge count down to what is left.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    fields.push_back(text.substr(start, colon - start));
    if (colon == std::string_view::npos) return fields;
    start = colon + 1;
  }
}

// Decodes field `index` into `out`; `fallback` when the field is absent or empty.
ZARNcode field(const std::vector<std::string_view>& fields, size_t index,
               std::string_view fallback, std::string& out, std::string& error) {
  out.clear();
  if (index < fields.size() && !percent_decode(fields[index], out)) {
    return malformed(error, "Malformed percent-encoding in the DICT URL");
  }
  if (has_line_break(out)) return malformed(error, "DICT URL holds a line break");
  if (out.empty()) out = fallback;
  return ZARNE_OK;
}

// Compared as unsigned, so the bytes of UTF-8 letters (0x80 and up) pass even where char is
// signed.
bool is_atom_char(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte > ' ' && byte != 0x7f && c != '"' && c != '\'' && c != '\\';
}

enum class Kind { define, match, raw };

Kind kind_of(std::string_view name) {
  for (std::string_view d : {"d", "define", "lookup"}) {
    if (iequals(name, d)) return Kind::define;
  }
  for (std::string_view m : {"m", "match", "find"}) {
    if (iequals(name, m)) return Kind::match;
  }
  return Kind::raw;
}

ZARNcode raw_command(std::string_view text, std::string& command, std::string& error) {
  std::string spaced(text);
  // Done before decoding, so "show%3Ax:db" becomes "show:x db": only colons written plainly turn
  // into spaces.
  for (char& c : spaced) {
    if (c == ':') c = ' ';
  }
  if (!percent_decode(spaced, command)) {
    return malformed(error, "Malformed percent-encoding in the DICT URL");
  }
  if (has_line_break(command)) return malformed(error, "DICT URL holds a line break");
  if (trim_blanks(command).empty()) return malformed(error, "DICT URL names no command");
  return ZARNE_OK;
}

}  // namespace

std::string quote_word(std::string_view word) {
  bool atom = !word.empty();
  for (char c : word) atom = atom && is_atom_char(c);
  if (atom) return std::string(word);
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// "/d:cat" gives "DEFINE ! cat" and "/m:cat::prefix" gives "MATCH ! prefix cat". A lone "d" has no
// second field and is sent raw. Fields after the last one used are not read.
ZARNcode command_for_path(std::string_view path, std::string& command, std::string& error) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> fields = split_fields(path);
  Kind kind = fields.size() > 1 ? kind_of(fields[0]) : Kind::raw;
  if (kind == Kind::raw) return raw_command(path, command, error);

  std::string word, database, strategy;
  if (ZARNcode rc = field(fields, 1, "", word, error)) return rc;
  if (word.empty()) return malformed(error, "DICT URL names no word to look up");
  if (ZARNcode rc = field(fields, 2, "!", database, error)) return rc;
  if (kind == Kind::define) {
    command = "DEFINE " + quote_word(database) + " " + quote_word(word);
    return ZARNE_OK;
  }
  if (ZARNcode rc = field(fields, 3, ".", strategy, error)) return rc;
  command = "MATCH " + quote_word(database) + " " + quote_word(strategy) + " " + quote_word(word);
  return ZARNE_OK;
}

int status_code(std::string_view line) {
  if (line.size() < 3 || !is_ascii_digit(line[0]) || !is_ascii_digit(line[1]) ||
      !is_ascii_digit(line[2])) {
    return 0;
  }
  if (line.size() > 3 && line[3] != ' ') return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Inside text only "." matters, so a definition line that starts with "250 " is not taken for the
// end of the answer.
int ReplyReader::line(std::string_view line) {
  if (in_text_) {
    if (line == ".") in_text_ = false;
    return 0;
  }
  int code = status_code(line);
  if (code >= 100 && code < 200) {
    in_text_ = code != 130 && code != 150;
    return 0;
  }
  return code >= 200 ? code : 0;
}

}  // namespace zarn::dict
