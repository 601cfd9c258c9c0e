// What the user asked the TELNET client to tell the server: the terminal
// type, the X display and environment variables, from "NAME=value" texts.
#pragma once

#include <zarn/zarn.h>

#include <string>
#include <utility>
#include <vector>

namespace zarn::telnet {

struct Settings {
  std::string terminal_type;   // TTYPE=
  std::string display;         // XDISPLOC=
  std::vector<std::pair<std::string, std::string>> environment;  // NEW_ENV=name,value
};

// Reads every entry. An entry without "=" or with an empty value (or a
// NEW_ENV value without a comma or name) gives ZARNE_TELNET_OPTION_SYNTAX;
// an unknown name gives ZARNE_UNKNOWN_OPTION. `error` names the entry.
ZARNcode parse_settings(const std::vector<std::string>& entries, Settings& out,
                        std::string& error);

}  // namespace zarn::telnet
