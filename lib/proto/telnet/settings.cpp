/*
 * Builds a Settings from option texts, splitting each at its first equals sign and dispatching on
 * the name. Reading stops at the first bad entry, with the message left in `error`.
 */
#include "proto/telnet/settings.h"

#include <string_view>

#include "util/strings.h"

namespace zarn::telnet {

namespace {

ZARNcode malformed(const std::string& entry, std::string& error) {
  error = "Syntax error in telnet option: " + entry;
  return ZARNE_TELNET_OPTION_SYNTAX;
}

ZARNcode parse_environment(std::string_view value, const std::string& entry, Settings& out,
                           std::string& error) {
  size_t comma = value.find(',');
  // Only the first comma separates: "A,b,c" gives name "A" and value "b,c", and "A," gives an
  // empty value. A repeated name is appended again, not replaced.
  if (comma == std::string_view::npos || comma == 0) return malformed(entry, error);
  out.environment.emplace_back(std::string(value.substr(0, comma)),
                               std::string(value.substr(comma + 1)));
  return ZARNE_OK;
}

}  // namespace

ZARNcode parse_settings(const std::vector<std::string>& entries, Settings& out,
                        std::string& error) {
  // Drops whatever an earlier call left. After a failure `out` still holds the entries read before
  // the bad one.
  out = Settings{};
  for (const std::string& entry : entries) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == entry.size()) {
      return malformed(entry, error);
    }
    std::string_view name = std::string_view(entry).substr(0, equals);
    std::string_view value = std::string_view(entry).substr(equals + 1);
    if (iequals(name, "TTYPE")) {
      out.terminal_type = value;
    } else if (iequals(name, "XDISPLOC")) {
      out.display = value;
    } else if (iequals(name, "NEW_ENV")) {
      if (ZARNcode rc = parse_environment(value, entry, out, error)) return rc;
    } else {
      error = "Unknown telnet option " + std::string(name);
      return ZARNE_UNKNOWN_OPTION;
    }
  }
  return ZARNE_OK;
}

}  // namespace zarn::telnet
