// The argument loop and the results every option handler returns.
#pragma once

#include "core/settings.h"

namespace zarntool {

enum ArgResult : int {
  ARG_OK = 0,
  ARG_AMBIGUOUS = 1,
  ARG_UNKNOWN = 2,
  ARG_NEEDS_VALUE = 3,
  ARG_BAD_USE = 4,
  ARG_HELP = 5,
  ARG_MANUAL = 6,
  ARG_VERSION = 7,
  ARG_ENGINES = 8,
  ARG_TRAILING = 9,
  ARG_BAD_NUMBER = 10,
  ARG_NEGATIVE = 11,
  ARG_LIBRARY_LACKS = 12,
  ARG_NO_MEMORY = 13,
  ARG_NEXT = 14,
};

// HTTP request kinds of TransferSettings::request_kind.
enum HttpReq : int {
  HTTPREQ_UNSPEC = 0,
  HTTPREQ_GET = 1,
  HTTPREQ_HEAD = 2,
  HTTPREQ_FORMPOST = 3,
  HTTPREQ_SIMPLEPOST = 4,
};

int parse_args(GlobalSettings& global, int argc, char* argv[]);
ArgResult getparameter(const char* word, char* next, bool& used, GlobalSettings& global,
                       TransferSettings& settings);
const char* param2text(int code);
int SetHTTPrequest(TransferSettings& settings, int kind, int& current);
// --next: opens a record after `last` when it holds a URL already.
int open_next_record(GlobalSettings& global);

}  // namespace zarntool
