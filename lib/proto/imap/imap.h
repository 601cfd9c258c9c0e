// IMAP and IMAPS: mailbox lists, one message or part by UID or index, a
// search, an upload appended to a mailbox, or one command (-X) whose
// untagged responses are the output.
#pragma once

#include "core/handler.h"

namespace zarn {

extern const ProtocolHandler imap_handler;
extern const ProtocolHandler imaps_handler;

}  // namespace zarn
