// What SMTP, POP3 and IMAP share: who logs in (options, URL, netrc, login
// options), getting a connection from the connection service with a reuse
// key that includes the login, STARTTLS with its injection check, and the
// SASL exchange, which each protocol frames in its own words.
#pragma once

#include <zarn/zarn.h>

#include <string>

#include "auth/sasl.h"
#include "net/connector.h"
#include "net/line_channel.h"

namespace zarn {
class Transfer;
struct ProtocolHandler;
}  // namespace zarn

namespace zarn::mail {

struct Login {
  std::string user;
  std::string password;
  std::string bearer;          // ZARNOPT_XOAUTH2_BEARER
  bool has_user = false;
  bool has_password = false;
  std::string options;         // login options as given, part of the reuse key
  auth::LoginPreference preference;
};

// The login of this transfer: ZARNOPT_USERPWD, else the URL's user part,
// then netrc for a missing password. Login options come from
// ZARNOPT_LOGIN_OPTIONS, else from ";..." after the user name. Unknown
// options fail with ZARNE_URL_MALFORMAT.
ZARNcode login_for(Transfer& t, Login& out);

// A lease for t.url: direct or through a SOCKS proxy or CONNECT tunnel,
// implicit TLS for the handler's TLS schemes. Connections are shared only
// by transfers with the same login and the same STARTTLS wish.
ZARNcode connect(Transfer& t, const ProtocolHandler& handler, const Login& login, net::Lease& lease);

// Whether the transfer asks for STARTTLS, and whether it must have it.
bool starttls_wanted(const Transfer& t);
bool starttls_required(const Transfer& t);

// After the server agreed to STARTTLS: refuses bytes that came after the
// agreement (a man in the middle may have injected them to be read as
// replies once TLS is on), then runs the handshake.
ZARNcode start_tls(Transfer& t, net::Lease& lease, net::LineChannel& channel);

// The failure when STARTTLS is wanted but the server did not agree (`why`
// says what it answered): ZARNE_USE_SSL_FAILED when TLS is required; with
// only "try", the transfer goes on in the clear and this returns OK.
ZARNcode starttls_refused(Transfer& t, const std::string& why);

// The next line, with a closed connection reported as ZARNE_RECV_ERROR.
ZARNcode read_line(Transfer& t, net::LineChannel& channel, std::string& line, const char* what);

// One protocol's framing of a SASL exchange.
class SaslWire {
 public:
  enum class Step { challenge, success, failure };
  virtual ~SaslWire() = default;
  // The command that starts the exchange, with the base64 initial response
  // when there is one ("=" stands for an empty one).
  virtual ZARNcode start(const char* mechanism, const std::string* initial_base64) = 0;
  // One response line (base64, possibly empty; "*" cancels).
  virtual ZARNcode send(const std::string& line) = 0;
  // The server's next word: a challenge (`text` the base64 data), the
  // exchange's success, or its failure (`text` the server's words).
  virtual ZARNcode next(Step& step, std::string& text) = 0;
};

// Runs the exchange with the mechanism the login and the server's offer
// agree on. `offered` is the server's list; `service` names the protocol
// for DIGEST-MD5 and GSSAPI ("smtp", "imap", "pop"). ZARNE_LOGIN_DENIED
// when the server refuses, or when nothing offered may be used (the
// message names what was offered).
ZARNcode sasl_login(Transfer& t, SaslWire& wire, const Login& login, unsigned offered,
                    const std::string& offered_text, const char* service, bool allow_initial_response);

// Whether any SASL mechanism the login allows is among those offered.
bool sasl_possible(const Login& login, unsigned offered);

}  // namespace zarn::mail
