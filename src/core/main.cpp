// Process entry: guard the standard descriptors, bring up the library and
// the first settings record, run, and tear down in a fixed order.
#include <csignal>
#include <unistd.h>

#include "cmdline/config_file.h"
#include "core/operate.h"
#include "core/settings.h"
#include "help/help.h"
#include "util/messages.h"

using namespace zarntool;

namespace {

// Keeps descriptors 0 to 2 occupied so files opened later never land there.
void guard_std_descriptors() {
  int fd[2] = {0, 0};
  // Each pipe that lands on 0, 1 or 2 stays open for the life of the process.
  while (fd[0] <= 2 || fd[1] <= 2) {
    if (pipe(fd) != 0) return;
  }
  close(fd[0]);
  close(fd[1]);
}

int tool_startup(GlobalSettings& global) {
  global.show_error = -1;
  global.errors = stderr;
  global.chain = std::make_unique<TransferSettings>();
  global.first = global.last = global.chain.get();

  ZARNcode rc = zarn_global_init(ZARN_GLOBAL_ALL);
  if (rc != ZARNE_OK) {
    helpf(stderr, "error initializing zarn library\n");
    global.chain.reset();
    return rc;
  }
  int info_rc = get_libzarn_info();
  if (info_rc != 0) {
    helpf(stderr, "error retrieving zarn library information\n");
    global.chain.reset();
    return info_rc;
  }
  global.handle = zarn_easy_init();
  if (!global.handle) {
    helpf(stderr, "error initializing zarn easy handle\n");
    global.chain.reset();
    return 2;
  }
  config_init(*global.first);
  global.first->handle = global.handle;
  global.first->global = &global;
  return 0;
}

void tool_shutdown(GlobalSettings& global) {
  zarn_easy_cleanup(global.handle);
  global.handle = nullptr;
  zarn_global_cleanup();
  global.trace_file.reset();
  if (global.errors_opened && global.errors) fclose(global.errors);
  global.errors = nullptr;
  if (global.trace_opened && global.trace_stream) fclose(global.trace_stream);
  global.trace_stream = nullptr;
  global.libzarn.reset();
  config_free(global);
}

}  // namespace

int main(int argc, char* argv[]) {
  GlobalSettings global;
  guard_std_descriptors();
  signal(SIGPIPE, SIG_IGN);
  int rc = tool_startup(global);
  if (rc != 0) return rc;
  rc = operate(global, argc, argv);
  tool_shutdown(global);
  return rc;
}
