// netrc text: the first line names the host (and, after a blank, the
// wanted login); the rest is the file.
#include <string>

#include "fuzz_input.h"
#include "util/netrc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = zarn_fuzz::as_text(data, size);
  std::string_view first = zarn_fuzz::take_line(rest);
  size_t blank = first.find(' ');
  std::string_view host = first.substr(0, blank);
  std::string_view login = blank == std::string_view::npos ? "" : first.substr(blank + 1);
  zarn::NetrcCredentials credentials;
  std::string error;
  (void)zarn::netrc_lookup_text(rest, host, login, credentials, error);
  return 0;
}
