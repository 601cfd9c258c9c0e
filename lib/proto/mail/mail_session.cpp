/*
 * Carries a mail login from the options to an authenticated session. login_for() settles name,
 * password and login options; connect() needs its result, because the login is part of the key
 * under which connections are reused. The STARTTLS functions then upgrade the connection or decide
 * whether to go on without TLS, and sasl_login() runs the exchange through the protocol's
 * SaslWire. Nothing is kept here between calls: the state lives in the Login, the lease and the
 * line channel that the caller passes along.
 */
#include "proto/mail/mail_session.h"

#include "auth/authenticator.h"
#include "core/handler.h"
#include "core/transfer.h"
#include "net/tls.h"
#include "util/base64.h"
#include "util/netrc.h"

namespace zarn::mail {

namespace {

// The URL's user part: "user;AUTH=PLAIN" carries login options.
void split_url_user(const std::string& text, std::string& user, std::string& options) {
  size_t semi = text.find(';');
  // Cuts at the first semicolon. Without one, substr takes the whole text and `options` is left as
  // it was.
  user = text.substr(0, semi);
  if (semi != std::string::npos) options = text.substr(semi + 1);
}

ZARNcode add_netrc_password(Transfer& t, Login& login) {
  const Options& o = t.opts;
  // A password that was given, even an empty one, keeps the netrc file from being read.
  if (o.netrc == ZARN_NETRC_IGNORED || login.has_password) return ZARNE_OK;
  std::string path = o.netrc_file ? *o.netrc_file : netrc_default_path();
  NetrcCredentials found;
  std::string error;
  NetrcStatus status = netrc_lookup(path, t.url.host, login.has_user ? login.user : "", found, error);
  bool required = o.netrc == ZARN_NETRC_REQUIRED;
  switch (status) {
    case NetrcStatus::found:
      // Only gaps are filled: a user name that is already known is not replaced by the file's.
      if (!login.has_user && found.has_login) {
        login.user = found.login;
        login.has_user = true;
      }
      if (found.has_password) {
        login.password = found.password;
        login.has_password = true;
      }
      return ZARNE_OK;
    // A missing entry is not an error, whatever the netrc setting; ZARN_NETRC_REQUIRED matters
    // only for a file that is missing or malformed.
    case NetrcStatus::not_found:
      t.infof("No entry for %s in the netrc file", t.url.host.c_str());
      return ZARNE_OK;
    case NetrcStatus::file_missing:
      if (!required) return ZARNE_OK;
      return t.failf(ZARNE_LOGIN_DENIED, "Cannot read the netrc file %s", path.c_str());
    case NetrcStatus::syntax_error:
      if (!required) return ZARNE_OK;
      return t.failf(ZARNE_LOGIN_DENIED, "The netrc file %s is malformed: %s", path.c_str(), error.c_str());
  }
  return ZARNE_OK;
}

}  // namespace

ZARNcode login_for(Transfer& t, Login& out) {
  const Options& o = t.opts;
  out = Login();
  std::string options_from_user;
  if (o.userpwd) {
    auth::Credentials c = auth::parse_userpwd(*o.userpwd, &options_from_user);
    out.user = c.user;
    out.password = c.password;
    out.has_user = !c.user.empty();
    // The colon decides, not the length: "joe:" has an empty password, while "joe" has none and
    // leaves it to netrc.
    out.has_password = o.userpwd->find(':') != std::string::npos;
  } else if (t.url.has_user) {
    split_url_user(t.url.user, out.user, options_from_user);
    out.password = t.url.password;
    out.has_user = !out.user.empty();
    out.has_password = t.url.has_password;
  }
  if (ZARNcode rc = add_netrc_password(t, out)) return rc;
  // The option replaces what followed the user name; the two are not merged.
  out.options = o.login_options ? *o.login_options : options_from_user;
  std::string error;
  if (!auth::parse_login_options(out.options, out.preference, error))
    return t.failf(ZARNE_URL_MALFORMAT, "%s", error.c_str());
  if (o.xoauth2_bearer) out.bearer = *o.xoauth2_bearer;
  return ZARNE_OK;
}

bool starttls_wanted(const Transfer& t) { return t.opts.use_ssl != ZARNUSESSL_NONE; }
// Relies on the order of the constants: those above ZARNUSESSL_TRY demand TLS.
bool starttls_required(const Transfer& t) { return t.opts.use_ssl > ZARNUSESSL_TRY; }

ZARNcode connect(Transfer& t, const ProtocolHandler& handler, const Login& login, net::Lease& lease) {
  net::Endpoint endpoint;
  if (ZARNcode rc = net::endpoint_for(t, handler, endpoint)) return rc;
  // The key must be complete before acquire() looks for a connection to reuse. User "joe" with
  // options "AUTH=PLAIN" gives "user=joe;AUTH=PLAIN". When STARTTLS is wanted on a plain endpoint,
  // its level and the TLS settings are added, so a connection made under other terms does not
  // match.
  endpoint.key_extra = "user=" + login.user + ";" + login.options;
  if (!endpoint.tls && starttls_wanted(t))
    endpoint.key_extra += "|starttls " + std::to_string(t.opts.use_ssl) + " " + net::tls_config_key(t.opts);
  net::Route route;
  if (ZARNcode rc = net::choose_route(t, endpoint, false, route)) return rc;
  return net::acquire(t, handler, endpoint, route, lease);
}

ZARNcode start_tls(Transfer& t, net::Lease& lease, net::LineChannel& channel) {
  if (size_t extra = channel.buffered()) {
    // Stops the connection from being kept for another transfer, since its stream can no longer be
    // relied on.
    lease->keep_alive = false;
    return t.failf(ZARNE_WEIRD_SERVER_REPLY,
                   "The server sent %zu bytes after agreeing to STARTTLS and before the TLS handshake; "
                   "refusing them, since they may have been injected",
                   extra);
  }
  if (ZARNcode rc = net::start_tls(t, lease.conn(), net::tls_target_for(lease.endpoint()))) return rc;
  // The channel must follow the lease to the connection that now carries TLS, or it would go on
  // using the one it was bound to before.
  channel.rebind(lease.conn());
  return ZARNE_OK;
}

ZARNcode starttls_refused(Transfer& t, const std::string& why) {
  if (starttls_required(t))
    return t.failf(ZARNE_USE_SSL_FAILED, "STARTTLS is required but the server refused it: %s", why.c_str());
  t.infof("The server refused STARTTLS (%s); going on without TLS", why.c_str());
  return ZARNE_OK;
}

ZARNcode read_line(Transfer& t, net::LineChannel& channel, std::string& line, const char* what) {
  bool closed = false;
  if (ZARNcode rc = channel.read_line(t, line, closed)) return rc;
  if (closed) {
    channel.connection().keep_alive = false;
    return t.failf(ZARNE_RECV_ERROR, "The server closed the connection while we waited for %s", what);
  }
  return ZARNE_OK;
}

bool sasl_possible(const Login& login, unsigned offered) {
  // Makes the same choice as sasl_login(), so a true answer means that a mechanism will be found
  // there.
  return auth::sasl_choose(offered, login.preference.sasl, login.has_password, !login.bearer.empty()) != 0;
}

ZARNcode sasl_login(Transfer& t, SaslWire& wire, const Login& login, unsigned offered,
                    const std::string& offered_text, const char* service, bool allow_initial_response) {
  unsigned mechanism =
      auth::sasl_choose(offered, login.preference.sasl, login.has_password, !login.bearer.empty());
  if (!mechanism)
    return t.failf(ZARNE_LOGIN_DENIED, "None of the server's authentication mechanisms may be used (offered: %s)",
                   offered_text.empty() ? "none" : offered_text.c_str());
  auth::SaslCredentials credentials;
  credentials.user = login.user;
  credentials.password = login.password;
  credentials.bearer = login.bearer;
  credentials.host = t.url.host;
  credentials.service = service;
  std::string error;
  std::unique_ptr<auth::SaslClient> client = auth::make_sasl_client(mechanism, credentials, error);
  if (!client) return t.failf(ZARNE_LOGIN_DENIED, "%s", error.c_str());
  t.infof("Authenticating with SASL %s", client->name());

  // Three cases are kept apart: no value means the command goes out without an initial response,
  // an empty value is sent as "=", and anything else is sent in base64.
  std::optional<std::string> initial;
  if (allow_initial_response) {
    initial = client->initial_response(error);
    // No value and no error text means the mechanism simply has no initial response; only an error
    // text makes it a failure.
    if (!initial && !error.empty()) return t.failf(ZARNE_LOGIN_DENIED, "%s", error.c_str());
  }
  std::string initial_base64;
  if (initial) initial_base64 = initial->empty() ? "=" : base64_encode(*initial);
  if (ZARNcode rc = wire.start(client->name(), initial ? &initial_base64 : nullptr)) return rc;

  // Bounded: no mechanism here needs more than a handful of rounds.
  for (int round = 0; round < 16; ++round) {
    SaslWire::Step step;
    std::string text;
    if (ZARNcode rc = wire.next(step, text)) return rc;
    if (step == SaslWire::Step::success) return ZARNE_OK;
    if (step == SaslWire::Step::failure)
      return t.failf(ZARNE_LOGIN_DENIED, "%s authentication failed: %s", client->name(), text.c_str());
    std::string response;
    // When a challenge cannot be answered, the exchange is cancelled and the server's reply is
    // read off the wire. The outcome of both is ignored, so the caller gets the original reason.
    if (ZARNcode rc = client->respond_base64(text, response, error)) {
      wire.send("*");  // cancel: the server answers with a failure we do not need
      SaslWire::Step ignored;
      std::string ignored_text;
      wire.next(ignored, ignored_text);
      return t.failf(rc, "%s", error.c_str());
    }
    if (ZARNcode rc = wire.send(response)) return rc;
  }
  return t.failf(ZARNE_LOGIN_DENIED, "%s authentication did not end", client->name());
}

}  // namespace zarn::mail
