// The date reader that Last-Modified, Expires and -z text go through.
#include "fuzz_input.h"
#include "util/dates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)zarn::parse_date(zarn_fuzz::as_text(data, size));
  return 0;
}
