// -w: the post-transfer report, a format with %{variable} references.
#pragma once

#include <cstdio>
#include <functional>

#include "transfer/outstream.h"

namespace zarntool {

// What the report reads: the library's information items by code, and the
// local file name. Each query returns 0 when the value is valid.
struct WriteOutSource {
  std::function<int(ZARNINFO, long*)> get_long;
  std::function<int(ZARNINFO, double*)> get_double;
  std::function<int(ZARNINFO, zarn_off_t*)> get_offset;
  std::function<int(ZARNINFO, const char**)> get_text;
  const char* file_name = nullptr;
};

void ourWriteOut(ZARN* handle, const OutStream& body, const char* format);
// The formatter itself: report to `out`, unknown variables named on `err`.
void write_out_report(FILE* out, FILE* err, const char* format, const WriteOutSource& source);

}  // namespace zarntool
