// SCP and SFTP: file transfers over SSH sessions (libssh2, loaded on first use).
#pragma once

#include "core/handler.h"

namespace zarn {

extern const ProtocolHandler scp_handler;
extern const ProtocolHandler sftp_handler;

}  // namespace zarn
