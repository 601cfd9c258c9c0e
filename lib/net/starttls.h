// Switching a line dialogue to TLS after the server agreed (SMTP and IMAP
// STARTTLS, POP3 STLS, FTP AUTH TLS), with ZARNOPT_USE_SSL deciding what a
// refusal means.
#pragma once

#include <zarn/zarn.h>

#include <string>

#include "net/connection.h"
#include "net/line_channel.h"
#include "net/tls.h"

namespace zarn {
class Transfer;
}

namespace zarn::net {

// Whether the transfer asks for TLS on a connection that starts in the
// clear, and whether it must have it.
bool starttls_wanted(const Transfer& t);
bool starttls_required(const Transfer& t);

// What a connection's reuse key must add for the STARTTLS wish: a
// connection upgraded (or not) under other settings is another connection.
std::string starttls_key(const Transfer& t);

// The server did not agree (`why` says how): ZARNE_USE_SSL_FAILED when TLS
// is required; when it was only to be tried, the transfer goes on in the
// clear and this returns ZARNE_OK.
ZARNcode starttls_refused(Transfer& t, const std::string& why);

// After the server's yes: refuses bytes that arrived after it (a man in the
// middle may have put them there to be read as replies once TLS is on),
// runs the handshake and points the channel at the new top layer.
ZARNcode start_tls_after_reply(Transfer& t, Connection& conn, LineChannel& channel, const TlsTarget& target);

}  // namespace zarn::net
