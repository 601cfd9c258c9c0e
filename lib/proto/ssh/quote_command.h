// The commands an SFTP transfer runs before or after itself (ZARNOPT_QUOTE,
// ZARNOPT_PREQUOTE, ZARNOPT_POSTQUOTE): a name, then arguments that are
// words or double-quoted texts (with \" and \\ inside quotes). A leading
// "*" lets the command fail without failing the transfer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarn::ssh {

enum class QuoteVerb { kChgrp, kChmod, kChown, kLn, kMkdir, kPwd, kRename, kRm, kRmdir,
                       kStatvfs };

struct QuoteCommand {
  QuoteVerb verb = QuoteVerb::kPwd;
  std::vector<std::string> args;  // paths as given; chmod/chown/chgrp put the number first
  unsigned long number = 0;       // the mode (octal) or the user or group id
  bool may_fail = false;
};

// Parses one command line; false with `error` describing what is wrong.
bool parse_quote_command(std::string_view line, QuoteCommand& command, std::string& error);

}  // namespace zarn::ssh
