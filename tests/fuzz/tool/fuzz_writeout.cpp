// -w formats, reported for a transfer whose information items all answer.
#include <cstdio>
#include <string>

#include "../fuzz_input.h"
#include "transfer/writeout.h"

// Runs write_out_report on the input as a format string, with a source whose callbacks return
// fixed or computed values and succeed for whatever item is asked, so results depend on the format
// alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* out = fopen("/dev/null", "w");
  std::string format(zarn_fuzz::as_text(data, size));
  zarntool::WriteOutSource source;
  // Distinct items get distinct numbers, and low ones are negative: item 10 gives -130.
  source.get_long = [](ZARNINFO info, long* value) {
    *value = static_cast<long>(info) * 7 - 200;
    return 0;
  };
  source.get_double = [](ZARNINFO, double* value) {
    *value = 0.125;
    return 0;
  };
  source.get_text = [](ZARNINFO, const char** value) {
    *value = "http://example.invalid/a%20b?c=\"d\"";
    return 0;
  };
  source.file_name = "out.bin";
  zarntool::write_out_report(out, out, format.c_str(), source);
  return 0;
}
