// The files named by "@name" in -d, --data-ascii, --data-binary,
// --data-urlencode and --json. A regular file is read as its option is
// parsed; a source that can stall (a pipe, a FIFO, standard input, a device)
// is read after the whole command line, under its operation's -m.
#pragma once

#include <string>

#include "cmdline/args.h"
#include "core/settings.h"

namespace zarntool {

enum class DataRead { text, bytes };

// Reads the file of "@name" into `part` now, or sets `deferred` and leaves
// `part` empty for a source that can stall; the caller then records where
// its bytes go in `pending_data`. A file that cannot be opened warns and
// reads as empty.
ArgResult read_data_file(const TransferSettings& s, const char* name, DataRead how,
                         std::string& part, bool& deferred);

// Reads the parts left pending into `data`, in order, all within the
// operation's -m. Returns 0, or the exit status: 2 past the memory limit,
// 28 past the time limit, 27 out of memory.
int read_pending_data(TransferSettings& s);

}  // namespace zarntool
