// The configuration-file reader (-K): lines of options and values, applied
// through the command line's option dispatcher.
#include <unistd.h>

#include "../fuzz_input.h"
#include "cmdline/config_file.h"
#include "tool_context.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Files a line names by a relative path are looked for in an empty place,
  // and standard input (-K -) is empty.
  char scratch[] = "/tmp/zarn-fuzz-config-XXXXXX";
  if (!mkdtemp(scratch) || chdir(scratch) != 0) return 1;
  return freopen("/dev/null", "r", stdin) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarn_fuzz::MemoryFile file(zarn_fuzz::as_text(data, size));
  if (!file.ok()) return 0;
  zarn_fuzz::ToolContext context;
  (void)zarntool::parseconfig(file.path().c_str(), context.global);
  return 0;
}
