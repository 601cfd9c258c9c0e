// The file name in a Content-Disposition value (the text after "filename=").
#include "../fuzz_input.h"
#include "transfer/header_cb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::string> name =
      zarntool::parse_disposition_name(reinterpret_cast<const char*>(data), size);
  // Whatever the header said, the name stays inside the output directory.
  if (name && name->find('/') != std::string::npos) __builtin_trap();
  return 0;
}
