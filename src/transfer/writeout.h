// -w: the post-transfer report, a format with %{variable} references.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "transfer/outstream.h"

namespace zarntool {

// What the report reads: the library's information items by code, and the
// facts only the tool knows. Each query returns 0 when the value is valid.
struct WriteOutSource {
  std::function<int(ZARNINFO, long*)> get_long;
  std::function<int(ZARNINFO, double*)> get_double;
  std::function<int(ZARNINFO, zarn_off_t*)> get_offset;
  std::function<int(ZARNINFO, const char**)> get_text;
  const char* file_name = nullptr;
  int exit_code = 0;                       // the transfer's result
  const char* error_message = nullptr;     // the library's text for a failure
  long url_number = 0;                     // 0 for the first URL of the run
  std::span<const std::string> headers;    // lines of the last response head
};

// The facts of a finished transfer that the library does not keep.
struct WriteOutFacts {
  int exit_code = 0;
  const char* error_message = nullptr;
  long url_number = 0;
  std::span<const std::string> headers;
};

void ourWriteOut(ZARN* handle, const OutStream& body, const char* format, const WriteOutFacts& facts);
// The formatter itself: report to `out`, unknown variables named on `err`.
// %{onerror} ends the report there unless the transfer failed.
void write_out_report(FILE* out, FILE* err, const char* format, const WriteOutSource& source);

}  // namespace zarntool
