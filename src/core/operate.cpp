/*
 * Carries a command line from the default configuration file through the arguments to one
 * operation per settings record, in chain order. Requests for help, the manual, the version or the
 * engine list return before anything is transferred. The first nonzero status stops the records
 * that follow and is returned.
 */
#include "core/operate.h"

#include <clocale>

#include "cmdline/args.h"
#include "cmdline/config_file.h"
#include "cmdline/data_files.h"
#include "cmdline/getpass.h"
#include "codegen/easysrc.h"
#include "core/driver.h"
#include "help/help.h"
#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

int operate(GlobalSettings& global, int argc, char* argv[]) {
  setlocale(LC_ALL, "");

  // "-q" as the very first argument skips the default configuration file.
  if (!(argc > 1 && Zarn_raw_equal(argv[1], "-q"))) parseconfig(nullptr, global);

  // Tested after the configuration file, which may already have supplied a URL.
  if (argc == 1 && !global.first->url_entries) {
    helpf(global.errors, nullptr);
    return 2;
  }

  switch (parse_args(global, argc, argv)) {
    case ARG_OK:
      break;
    case ARG_HELP:
      tool_help();
      return 0;
    case ARG_MANUAL:
      hugehelp();
      return 0;
    case ARG_VERSION:
      tool_version_info();
      return 0;
    case ARG_ENGINES:
      tool_list_engines(global.handle);
      return 0;
    default:
      return 2;
  }

  int rc = easysrc_init();
  if (rc != 0) {
    helpf(global.errors, "out of memory\n");
    return rc;
  }

  size_t index = 0;
  // Every record is completed before the first one runs, so a failure here prevents all transfers.
  for (TransferSettings* record = global.first; record && rc == 0; record = record->next.get()) {
    rc = get_args(*record, index++);
    if (rc == 0) rc = read_pending_data(*record);
  }

  global.current = global.first;
  while (rc == 0 && global.current) {
    rc = run_operation(global, *global.current);
    global.current = global.current->next.get();
  }

  // These two also run after a failed operation.
  easysrc_cleanup();
  dumpeasysrc(global);
  return rc;
}

}  // namespace zarntool
