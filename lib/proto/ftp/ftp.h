// The FTP engine: ftp:// (TLS on request with AUTH TLS) and ftps:// (TLS
// from the first byte).
#pragma once

#include "core/handler.h"

namespace zarn {

extern const ProtocolHandler ftp_handler;
extern const ProtocolHandler ftps_handler;

}  // namespace zarn
