// What the engines of logged-in line dialogues (SMTP, POP3, IMAP) share: a
// connection that serves only transfers with the same login and TLS wishes,
// reply lines where a close is a failure, the goodbye, and the life of one
// transfer from the login to the connection's return to the cache.
#pragma once

#include <zarn/zarn.h>

#include <functional>
#include <string>
#include <string_view>

#include "auth/sasl_exchange.h"
#include "net/connector.h"
#include "net/line_channel.h"

namespace zarn {
struct ProtocolHandler;
}

namespace zarn::net {

// Everything one transfer's dialogue works with.
struct LoginSession {
  auth::Login login;
  Endpoint endpoint;
  Route route;
  Lease lease;
};

// How the dialogue left the connection.
struct SessionEnd {
  bool reusable = false;          // it can serve a later transfer
  bool fit_for_goodbye = false;   // when it cannot: the server still listens
};

// The login (options, URL, netrc), a lease keyed by it, then `converse`;
// afterwards `judge` (called only when a lease is held) says whether the
// connection goes back to the cache or is closed, after the handler's
// goodbye when the connection is alive and fit for one.
ZARNcode run_login_session(const ProtocolHandler& self, Transfer& t,
                           const std::function<ZARNcode(LoginSession&)>& converse,
                           const std::function<SessionEnd(ZARNcode, Lease&)>& judge);

// The next line of a reply; a close before it is a receive failure, and the
// connection is not kept.
ZARNcode read_reply_line(Transfer& t, LineChannel& channel, std::string& line, const char* what);

// A handler's goodbye: `command`, and one line of the answer to be polite.
// Failures do not matter: the connection is closed either way.
void send_goodbye(Transfer& t, Connection& conn, std::string_view command);

}  // namespace zarn::net
