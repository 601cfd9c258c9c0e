// Process entry: guard the standard descriptors, bring up the library and
// the first settings record, run, and tear down in a fixed order.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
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

// The jar is written while there is still someone to tell when that fails;
// the handle then has no jar left to write again at clean-up.
void save_cookie_jar(GlobalSettings& global) {
  bool named = false;
  for (const TransferSettings* s = global.first; s; s = s->next.get()) named = named || s->cookie_jar;
  if (!named) return;
  char error[ZARN_ERROR_SIZE] = "";
  zarn_easy_setopt(global.handle, ZARNOPT_ERRORBUFFER, error);
  ZARNcode rc = zarn_easy_setopt(global.handle, ZARNOPT_COOKIELIST, "FLUSH");
  zarn_easy_setopt(global.handle, ZARNOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  zarn_easy_setopt(global.handle, ZARNOPT_COOKIEJAR, static_cast<char*>(nullptr));
  if (rc == ZARNE_OK) return;
  if (!global.output_failure) global.output_failure = rc;
  if (global.show_error) zarn_mfprintf(global.errors, "zarn: (%d) %s\n", rc, error);
}

// Closes what the run wrote to besides the bodies; a failure there is
// reported and becomes the exit status.
void close_outputs(GlobalSettings& global, int result) {
  if (global.trace_opened && global.trace_stream) {
    errno = 0;
    const bool failed = ferror(global.trace_stream) || fclose(global.trace_stream) != 0;
    if (failed && !global.trace_failed)
      output_failed(global, "trace file", global.trace_file->c_str(), errno);
  }
  global.trace_stream = nullptr;
  global.trace_file.reset();
  // A body that failed on standard output has been reported already.
  errno = 0;
  if ((fflush(stdout) != 0 || ferror(stdout)) && result == 0)
    output_failed(global, "to", "standard output", errno);
  if (global.errors_opened && global.errors) {
    errno = 0;
    const bool failed = ferror(global.errors) || fclose(global.errors) != 0;
    global.errors = stderr;
    global.errors_opened = 0;
    if (failed) output_failed(global, "error file", global.errors_name.c_str(), errno);
  }
}

void tool_shutdown(GlobalSettings& global, int result) {
  if (global.stdin_flags >= 0) fcntl(STDIN_FILENO, F_SETFL, global.stdin_flags);
  save_cookie_jar(global);
  zarn_easy_cleanup(global.handle);
  global.handle = nullptr;
  zarn_global_cleanup();
  close_outputs(global, result);
  global.errors = nullptr;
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
  tool_shutdown(global, rc);
  return rc ? rc : global.output_failure;
}
