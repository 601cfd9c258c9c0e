// TFTP option negotiation (RFC 2347 to 2349): what a request asks for and
// what the server's OACK grants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/tftp/packet.h"

namespace zarn::tftp {

struct AskedOptions {
  size_t blksize = 0;                 // 0: not asked, 512 applies
  std::optional<int64_t> tsize;       // 0 on a read; the upload's size on a write
  int timeout_s = 0;                  // 0: not asked
};

struct Granted {
  size_t blksize = kDefaultBlockSize;
  std::optional<int64_t> tsize;       // the server's size of the file (reads)
};

// The request's option list, in a fixed order.
OptionList request_options(const AskedOptions& asked);

// Checks an OACK against what was asked. False, with a reason, when it
// grants an option not asked for or a value outside what was asked.
bool accept_oack(const AskedOptions& asked, const OptionList& oack, Granted& out,
                 std::string& reason);

}  // namespace zarn::tftp
