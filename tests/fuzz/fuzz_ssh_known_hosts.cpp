// The known_hosts reader on arbitrary file text: the first line names the
// host and the port, the second the offered key in base64, the rest is the
// file. Nothing may crash, and a match must name a line of the file.
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "proto/ssh/known_hosts.h"
#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = zarn_fuzz::as_text(data, size);
  std::string_view host = zarn_fuzz::take_line(rest);
  std::string_view key_text = zarn_fuzz::take_line(rest);
  std::vector<unsigned char> key;
  if (!zarn::base64_decode(key_text, key)) key.assign(key_text.begin(), key_text.end());
  const int port = host.empty() ? 22 : 1 + static_cast<unsigned char>(host[0]) * 200;
  zarn::ssh::KnownHostVerdict verdict = zarn::ssh::check_known_host(rest, host, port, key);
  if (verdict.status != zarn::ssh::KnownHostStatus::kUnknown && verdict.line == 0) abort();
  zarn::ssh::known_key_types(rest, host, port);
  zarn::ssh::key_type_of_blob(key);
  return 0;
}
