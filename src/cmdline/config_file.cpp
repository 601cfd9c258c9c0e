// Foundation stub: no configuration file is read yet. The command-line work
// replaces this file with the real reader.
#include "cmdline/config_file.h"

#include <cstdlib>

namespace zarntool {

int parseconfig(const char*, GlobalSettings&) { return 0; }

std::optional<std::string> homedir() {
  if (const char* home = getenv("HOME")) return std::string(home);
  return std::nullopt;
}

}  // namespace zarntool
