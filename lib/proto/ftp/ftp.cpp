/*
 * Both handlers run each transfer through a fresh Dialogue on the stack, whose destructor closes
 * the data connection; what must outlast it lives in the control connection's Session.
 */
#include "proto/ftp/ftp.h"

#include "proto/ftp/dialogue.h"

namespace zarn {

namespace {

ZARNcode perform_ftp(const ProtocolHandler& self, Transfer& t) {
  ftp::Dialogue dialogue(t, self);
  return dialogue.run();
}

}  // namespace

const ProtocolHandler ftp_handler = {
    "ftp", ZARNPROTO_FTP, 21, kHandlerReusesConnections, perform_ftp, ftp::Dialogue::say_goodbye,
};

const ProtocolHandler ftps_handler = {
    "ftps", ZARNPROTO_FTPS, 990, kHandlerReusesConnections | kHandlerTlsFromStart, perform_ftp,
    ftp::Dialogue::say_goodbye,
};

}  // namespace zarn
