// SMTP and SMTPS: sending one message from the upload to the recipients of
// ZARNOPT_MAIL_RCPT, or one command (VRFY, EXPN, -X) whose replies are the
// output.
#pragma once

#include "core/handler.h"

namespace zarn {

extern const ProtocolHandler smtp_handler;
extern const ProtocolHandler smtps_handler;

}  // namespace zarn
