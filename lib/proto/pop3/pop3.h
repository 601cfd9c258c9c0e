// POP3 and POP3S: the message list, one message, or one command (-X) whose
// reply is the output.
#pragma once

#include "core/handler.h"

namespace zarn {

extern const ProtocolHandler pop3_handler;
extern const ProtocolHandler pop3s_handler;

}  // namespace zarn
