// Minimal argument loop of the foundation: bare words are URLs and -o names
// an output file. The command-line work replaces this file whole.
#include "cmdline/args.h"

#include <cstring>

#include "util/messages.h"

namespace zarntool {

const char* param2text(int code) {
  switch (code) {
    case ARG_AMBIGUOUS: return "is ambiguous";
    case ARG_UNKNOWN: return "is unknown";
    case ARG_NEEDS_VALUE: return "requires parameter";
    case ARG_BAD_USE: return "is badly used here";
    case ARG_TRAILING: return "had unsupported trailing garbage";
    case ARG_BAD_NUMBER: return "expected a proper numerical parameter";
    case ARG_NEGATIVE: return "expected a positive numerical parameter";
    case ARG_LIBRARY_LACKS: return "the installed libzarn version doesn't support this";
    case ARG_NO_MEMORY: return "out of memory";
    default: return "unknown error";
  }
}

int SetHTTPrequest(TransferSettings& settings, int kind, int& current) {
  if (current != HTTPREQ_UNSPEC && current != kind) {
    warnf(settings, "You can only select one HTTP request!\n");
    return 1;
  }
  current = kind;
  return 0;
}

ArgResult getparameter(const char* word, char* next, bool& used, GlobalSettings&,
                       TransferSettings& settings) {
  used = false;
  if (strcmp(word, "--url") == 0) {
    place_url(settings, next);
    return ARG_OK;
  }
  if (strcmp(word, "-o") == 0 || strcmp(word, "--output") == 0) {
    if (!next) return ARG_NEEDS_VALUE;
    used = true;
    place_outfile(settings, std::string(next), false);
    return ARG_OK;
  }
  return ARG_UNKNOWN;
}

int parse_args(GlobalSettings& global, int argc, char* argv[]) {
  int result = ARG_OK;
  const char* failed = nullptr;
  for (int i = 1; i < argc && result == ARG_OK; ++i) {
    bool used = false;
    char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (argv[i][0] == '-') {
      result = getparameter(argv[i], next, used, global, *global.last);
      if (result == ARG_OK && used) ++i;
      if (result != ARG_OK) failed = argv[i];
    } else {
      result = getparameter("--url", argv[i], used, global, *global.last);
      if (result != ARG_OK) failed = argv[i];
    }
  }
  if (result != ARG_OK && result != ARG_HELP && result != ARG_MANUAL && result != ARG_VERSION &&
      result != ARG_ENGINES)
    helpf(global.errors, "option %s: %s\n", failed, param2text(result));
  return result;
}

}  // namespace zarntool
