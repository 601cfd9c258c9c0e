/*
 * Turns one line into a verb, its arguments and an optional number by consuming a string_view from
 * the front: a leading "*", then a name looked up in a table without regard to case, then
 * arguments until nothing is left. The table row found for the name supplies the argument count
 * and the base of a leading number, so the checks after the split are shared by the verbs. The
 * result is reset on entry, and may be partly filled when parsing returns false.
 */
#include "proto/ssh/quote_command.h"

#include <array>

#include "util/strings.h"

namespace zarn::ssh {
namespace {

struct VerbSpec {
  std::string_view name;
  QuoteVerb verb;
  size_t arguments;
  int number_base;  // 0: no leading number argument
};

// "symlink" is the long spelling of "ln".
constexpr std::array<VerbSpec, 11> kVerbs = {{
    {"chgrp", QuoteVerb::kChgrp, 2, 10},
    {"chmod", QuoteVerb::kChmod, 2, 8},
    {"chown", QuoteVerb::kChown, 2, 10},
    {"ln", QuoteVerb::kLn, 2, 0},
    {"mkdir", QuoteVerb::kMkdir, 1, 0},
    {"pwd", QuoteVerb::kPwd, 0, 0},
    {"rename", QuoteVerb::kRename, 2, 0},
    {"rm", QuoteVerb::kRm, 1, 0},
    {"rmdir", QuoteVerb::kRmdir, 1, 0},
    {"statvfs", QuoteVerb::kStatvfs, 1, 0},
    {"symlink", QuoteVerb::kLn, 2, 0},
}};

void skip_blanks(std::string_view& rest) {
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
}

// One word or quoted text from the front of `rest`.
bool take_argument(std::string_view& rest, std::string& out, std::string& error) {
  out.clear();
  // Needs a non-empty `rest`, since front() of an empty view is undefined; the parsing loop skips
  // blanks and stops at the end before it calls here.
  if (rest.front() != '"') {
    while (!rest.empty() && !is_blank(rest.front())) {
      out.push_back(rest.front());
      rest.remove_prefix(1);
    }
    return true;
  }
  rest.remove_prefix(1);
  while (!rest.empty()) {
    char c = rest.front();
    rest.remove_prefix(1);
    if (c == '"') {
      if (!rest.empty() && !is_blank(rest.front())) {
        error = "a quoted argument must be followed by a blank";
        return false;
      }
      return true;
    }
    // A backslash is dropped only before a quote or another backslash. Before other characters it
    // stays, so "a\b" keeps its three characters while "a\"b" becomes a"b.
    if (c == '\\' && !rest.empty() && (rest.front() == '"' || rest.front() == '\\')) {
      c = rest.front();
      rest.remove_prefix(1);
    }
    out.push_back(c);
  }
  error = "a quoted argument lacks its closing quote";
  return false;
}

bool parse_number(std::string_view text, int base, unsigned long& out) {
  if (text.empty() || text.size() > 10) return false;
  out = 0;
  for (char c : text) {
    int digit = c - '0';
    if (digit < 0 || digit >= base) return false;
    // For "0644" in base 8 the value runs 0, 6, 52, 420. A digit outside the base, such as the 8
    // in "0648", has already ended the parse.
    out = out * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
  }
  return true;
}

}  // namespace

bool parse_quote_command(std::string_view line, QuoteCommand& command, std::string& error) {
  command = QuoteCommand{};
  std::string_view rest = trim_line(line);
  if (!rest.empty() && rest.front() == '*') {
    command.may_fail = true;
    rest.remove_prefix(1);
    skip_blanks(rest);
  }
  size_t end = 0;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  std::string_view name = rest.substr(0, end);
  rest.remove_prefix(end);
  const VerbSpec* spec = nullptr;
  for (const VerbSpec& candidate : kVerbs) {
    if (iequals(candidate.name, name)) spec = &candidate;
  }
  if (!spec) {
    error = "unknown SFTP command '" + std::string(name) + "'";
    return false;
  }
  command.verb = spec->verb;
  while (true) {
    skip_blanks(rest);
    if (rest.empty()) break;
    std::string argument;
    if (!take_argument(rest, argument, error)) return false;
    command.args.push_back(std::move(argument));
  }
  // An empty quoted text counts as an argument, so mkdir "" passes this check with one empty path.
  if (command.args.size() != spec->arguments) {
    error = std::string(spec->name) + " takes " + std::to_string(spec->arguments) +
            (spec->arguments == 1 ? " argument" : " arguments") + ", got " +
            std::to_string(command.args.size());
    return false;
  }
  // The count check must come first: rows with a number base take two arguments, so front() exists
  // here.
  if (spec->number_base &&
      !parse_number(command.args.front(), spec->number_base, command.number)) {
    error = std::string(spec->name) + " needs " +
            (spec->number_base == 8 ? "an octal mode" : "a numeric id") + ", not '" +
            command.args.front() + "'";
    return false;
  }
  return true;
}

}  // namespace zarn::ssh
