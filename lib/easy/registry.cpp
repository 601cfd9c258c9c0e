// The registry of protocol engines built into this library. Order is the
// order zarn_version_info lists them in: keep it alphabetical by scheme.
#include <cstring>

#include "easy/registry.h"
#include "proto/dict/dict.h"
#include "proto/file/file.h"
#include "proto/ftp/ftp.h"
#include "proto/gopher/gopher.h"
#include "proto/http/http.h"
#include "proto/imap/imap.h"
#include "proto/ldap/ldap.h"
#include "proto/pop3/pop3.h"
#include "proto/rtmp/rtmp.h"
#include "proto/rtsp/rtsp.h"
#include "proto/smtp/smtp.h"
#include "proto/ssh/ssh.h"
#include "proto/telnet/telnet.h"
#include "proto/tftp/tftp.h"

namespace zarn {

namespace {

// The null entry at the end stops each walk over the table, since no count is kept beside it. A
// new handler goes above that entry; below it, find_handler would never reach it.
const ProtocolHandler* const kHandlers[] = {
    &dict_handler,
    &file_handler,
    &ftp_handler,
    &ftps_handler,
    &gopher_handler,
    &http_handler,
    &https_handler,
    &imap_handler,
    &imaps_handler,
    &ldap_handler,
    &ldaps_handler,
    &pop3_handler,
    &pop3s_handler,
    &rtmp_handler,
    &rtmpe_handler,
    &rtmps_handler,
    &rtmpt_handler,
    &rtmpte_handler,
    &rtmpts_handler,
    &rtsp_handler,
    &scp_handler,
    &sftp_handler,
    &smtp_handler,
    &smtps_handler,
    &telnet_handler,
    &tftp_handler,
    nullptr,
};

}  // namespace

const ProtocolHandler* const* builtin_handlers() { return kHandlers; }

// Compares from the front and returns the first exact match, case included, so the scheme must be
// spelled as the handler spells it. A scheme without a handler gives null, which pick_handler
// turns into ZARNE_UNSUPPORTED_PROTOCOL.
const ProtocolHandler* find_handler(std::string_view scheme) {
  for (const ProtocolHandler* const* h = kHandlers; *h; ++h) {
    if (scheme == (*h)->scheme) return *h;
  }
  return nullptr;
}

}  // namespace zarn
