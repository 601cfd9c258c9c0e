// Foundation stub: fills the default User-Agent only. The command-line work
// replaces this file with the prompt and credential completion.
#include "cmdline/getpass.h"

namespace zarntool {

int get_args(TransferSettings& settings, size_t) {
  if (!settings.user_agent) settings.user_agent = std::string("zarn/") + ZARN_TOOL_VERSION;
  return 0;
}

}  // namespace zarntool
