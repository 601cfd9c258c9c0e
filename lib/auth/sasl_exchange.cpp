/*
 * Works out who logs in for a transfer and runs the SASL dialogue over whatever framing the
 * protocol supplies. login_for() fills a Login from the options, the URL and netrc;
 * sasl_possible() and sasl_login() then weigh it against the server's offer. sasl_login() passes
 * text between two parties that never meet: the SaslWire, which talks to the server, and the
 * SaslClient, which computes the answers.
 */
#include "auth/sasl_exchange.h"

#include "auth/authenticator.h"
#include "auth/netrc_login.h"
#include "core/transfer.h"
#include "util/base64.h"

namespace zarn::auth {

namespace {

// The URL's user part: "user;AUTH=PLAIN" carries login options.
void split_url_user(const std::string& text, std::string& user, std::string& options) {
  // Splits at the first ';' and leaves `options` alone if there is none. "tim;AUTH=PLAIN" gives
  // user "tim" and options "AUTH=PLAIN".
  size_t semi = text.find(';');
  user = text.substr(0, semi);
  if (semi != std::string::npos) options = text.substr(semi + 1);
}

// Fills gaps only: a password already given, even an empty one, skips the lookup, and a known user
// name is passed to it and never replaced. Finding no entry is not an error.
ZARNcode add_netrc_password(Transfer& t, Login& login) {
  if (login.has_password) return ZARNE_OK;
  std::optional<NetrcCredentials> found;
  if (ZARNcode rc = netrc_entry(t, t.url.host, login.has_user ? login.user : "", found)) return rc;
  if (!found) return ZARNE_OK;
  if (!login.has_user && found->has_login) {
    login.user = found->login;
    login.has_user = true;
  }
  if (found->has_password) {
    login.password = found->password;
    login.has_password = true;
  }
  return ZARNE_OK;
}

}  // namespace

ZARNcode login_for(Transfer& t, Login& out) {
  const Options& o = t.opts;
  out = Login();
  std::string options_from_user;
  if (o.userpwd) {
    Credentials c = parse_userpwd(*o.userpwd, &options_from_user);
    out.user = c.user;
    out.password = c.password;
    out.has_user = !c.user.empty();
    // The colon decides, not the length: "tim:" is an empty password and keeps netrc out, while
    // "tim" leaves the password open for netrc.
    out.has_password = o.userpwd->find(':') != std::string::npos;
  } else if (t.url.has_user) {
    split_url_user(t.url.user, out.user, options_from_user);
    out.password = t.url.password;
    out.has_user = !out.user.empty();
    out.has_password = t.url.has_password;
  }
  if (ZARNcode rc = add_netrc_password(t, out)) return rc;
  // The explicit option replaces what followed the user name; the two are not merged.
  out.options = o.login_options ? *o.login_options : options_from_user;
  std::string error;
  if (!parse_login_options(out.options, out.preference, error))
    return t.failf(ZARNE_URL_MALFORMAT, "%s", error.c_str());
  if (o.xoauth2_bearer) out.bearer = *o.xoauth2_bearer;
  return ZARNE_OK;
}

// User "tim" with options "AUTH=PLAIN" gives "user=tim;AUTH=PLAIN|". The options go in as written,
// so different spellings of the same choice give different keys.
std::string login_key(const Login& login) { return "user=" + login.user + ";" + login.options + "|"; }

// Asks sasl_choose() with the same arguments as sasl_login(), so the two cannot disagree on
// whether a mechanism is usable. Creating the client may still fail later.
bool sasl_possible(const Login& login, unsigned offered) {
  return sasl_choose(offered, login.preference.sasl, login.has_password, !login.bearer.empty()) != 0;
}

ZARNcode sasl_login(Transfer& t, SaslWire& wire, const Login& login, unsigned offered,
                    const std::string& offered_text, const char* service, bool allow_initial_response) {
  unsigned mechanism =
      sasl_choose(offered, login.preference.sasl, login.has_password, !login.bearer.empty());
  if (!mechanism)
    return t.failf(ZARNE_LOGIN_DENIED, "None of the server's authentication mechanisms may be used (offered: %s)",
                   offered_text.empty() ? "none" : offered_text.c_str());
  SaslCredentials credentials;
  credentials.user = login.user;
  credentials.password = login.password;
  credentials.bearer = login.bearer;
  credentials.host = t.url.host;
  credentials.service = service;
  std::string error;
  std::unique_ptr<SaslClient> client = make_sasl_client(mechanism, credentials, error);
  if (!client) return t.failf(ZARNE_LOGIN_DENIED, "%s", error.c_str());
  t.infof("Authenticating with SASL %s", client->name());

  std::optional<std::string> initial;
  if (allow_initial_response) {
    initial = client->initial_response(error);
    // No initial response is normal for mechanisms that wait for a challenge; only the error text
    // tells that from a failure.
    if (!initial && !error.empty()) return t.failf(ZARNE_LOGIN_DENIED, "%s", error.c_str());
  }
  std::string initial_base64;
  // "=" keeps an empty response distinct from none, which is passed as a null pointer. PLAIN for
  // "tim" and "pw" gives "AHRpbQBwdw==".
  if (initial) initial_base64 = initial->empty() ? "=" : base64_encode(*initial);
  if (ZARNcode rc = wire.start(client->name(), initial ? &initial_base64 : nullptr)) return rc;

  // Bounded: no mechanism here needs more than a handful of rounds.
  for (int round = 0; round < 16; ++round) {
    // DIGEST-MD5 takes three turns: the nonce is answered, the server's proof is acknowledged with
    // an empty line, and the third turn brings success.
    SaslWire::Step step;
    std::string text;
    if (ZARNcode rc = wire.next(step, text)) return rc;
    if (step == SaslWire::Step::success) return ZARNE_OK;
    if (step == SaslWire::Step::failure)
      return t.failf(ZARNE_LOGIN_DENIED, "%s authentication failed: %s", client->name(), text.c_str());
    std::string response;
    if (ZARNcode rc = client->respond_base64(text, response, error)) {
      wire.send("*");  // cancel: the server answers with a failure we do not need
      SaslWire::Step ignored;
      std::string ignored_text;
      // Reads the reply to the cancel so that it is not left for the next command. Its outcome is
      // dropped in favour of the client's own error, which names the cause.
      wire.next(ignored, ignored_text);
      return t.failf(rc, "%s", error.c_str());
    }
    if (ZARNcode rc = wire.send(response)) return rc;
  }
  return t.failf(ZARNE_LOGIN_DENIED, "%s authentication did not end", client->name());
}

}  // namespace zarn::auth
