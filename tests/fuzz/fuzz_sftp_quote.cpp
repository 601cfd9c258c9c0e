// SFTP quote commands and remote paths on arbitrary text: nothing may
// crash, and an accepted command has the arguments its verb takes.
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "proto/ssh/quote_command.h"
#include "proto/ssh/remote_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = zarn_fuzz::as_text(data, size);
  zarn::ssh::QuoteCommand command;
  std::string error;
  if (zarn::ssh::parse_quote_command(text, command, error)) {
    if (command.verb == zarn::ssh::QuoteVerb::kPwd ? !command.args.empty()
                                                    : command.args.empty())
      abort();
  } else if (error.empty()) {
    abort();
  }
  zarn::ssh::RemotePath remote;
  if (zarn::ssh::decode_remote_path(text, remote, error)) {
    zarn::ssh::sftp_path(remote, "/home/user");
    if (remote.path.find('\0') != std::string::npos) abort();
  }
  return 0;
}
