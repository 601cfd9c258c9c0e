// The login of the mail protocols: who logs in (options, URL, netrc, login
// options), and the SASL exchange, which each protocol frames in its own
// words (SMTP "AUTH" and 334, IMAP "AUTHENTICATE" and "+", POP3 "AUTH").
#pragma once

#include <zarn/zarn.h>

#include <string>

#include "auth/sasl.h"

namespace zarn {
class Transfer;
}

namespace zarn::auth {

struct Login {
  std::string user;
  std::string password;
  std::string bearer;          // ZARNOPT_XOAUTH2_BEARER
  bool has_user = false;
  bool has_password = false;
  std::string options;         // login options as given, part of the reuse key
  LoginPreference preference;
};

// The login of this transfer: ZARNOPT_USERPWD, else the URL's user part,
// then netrc for a missing password. Login options come from
// ZARNOPT_LOGIN_OPTIONS, else from ";..." after the user name. Unknown
// options fail with ZARNE_URL_MALFORMAT.
ZARNcode login_for(Transfer& t, Login& out);

// The login's part of a connection's reuse key: a logged-in session serves
// only transfers with the same user and login options.
std::string login_key(const Login& login);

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

}  // namespace zarn::auth
