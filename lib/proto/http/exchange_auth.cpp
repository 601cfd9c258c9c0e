// Who the request says it is: credentials from the options, the URL or
// netrc, the authentication rounds with server and proxy, and cookies.
#include "auth/netrc_login.h"
#include "core/transfer.h"
#include "proto/http/cookie_engine.h"
#include "proto/http/exchange.h"
#include "codec/request_head.h"

namespace zarn::http {

namespace {

// Resends for authentication allowed per request: enough for NTLM's three
// messages or a Digest stale nonce, never an endless loop.
constexpr int kMaxAuthRounds = 4;

}  // namespace

// Picks the login for the origin server. The userpwd option wins over a user in the URL, and both
// are skipped when credentials_allowed() says no; netrc is then asked unless a password is already
// known. With userpwd "ann", the lookup passes the name "ann" and a match supplies just the
// password.
ZARNcode Exchange::server_credentials(Credentials& out) {
  const Options& o = t_.opts;
  bool has_password = false;
  if (credentials_allowed()) {
    if (o.userpwd) {
      out = parse_userpwd(*o.userpwd);
      // The colon decides, not the password's length: "ann:" states an empty password and stops
      // the netrc lookup, while "ann" leaves it open.
      has_password = o.userpwd->find(':') != std::string::npos;
    } else if (t_.url.has_user) {
      out = {t_.url.user, t_.url.password, true};
      has_password = t_.url.has_password;
    }
  }
  if (has_password) return ZARNE_OK;
  std::optional<NetrcCredentials> found;
  if (ZARNcode rc = auth::netrc_entry(t_, host_, out.present ? out.user : "", found)) return rc;
  if (found) {
    // A name that is already set is kept, so the netrc entry can replace the password but not the
    // user.
    if (!out.present) out.user = found->login;
    out.password = found->password;
    out.present = found->has_login || found->has_password || out.present;
  }
  return ZARNE_OK;
}

// Has to run after the route is chosen, because route_ decides whether a proxy login exists, and
// before the first request is planned, because add_auth_fields() uses server_auth_ without a null
// test. The objects outlive the single request, so what a challenge taught them is there for the
// next round.
ZARNcode Exchange::setup_auth() {
  Credentials server;
  if (ZARNcode rc = server_credentials(server)) return rc;
  server_auth_ = std::make_unique<Authenticator>(t_.opts.httpauth, std::move(server), host_,
                                                 t_.opts.gssapi_delegation, false);
  // A tunnel's proxy authentication is the connector's; forwarded requests
  // carry their own.
  if (route_.forwarding()) {
    const net::ProxyChoice& via = route_.proxy;
    Credentials proxy;
    if (via.has_credentials) proxy = {via.user, via.password, true};
    proxy_auth_ = std::make_unique<Authenticator>(t_.opts.proxyauth, std::move(proxy), via.host,
                                                  t_.opts.gssapi_delegation, true);
  }
  return ZARNE_OK;
}

void Exchange::add_auth_fields(std::vector<HeaderLine>& h, const std::string& target) {
  std::string value = server_auth_->field_value(plan_.method, target, plan_.body_bytes);
  const OptText& bearer = t_.opts.xoauth2_bearer;
  // The bearer token is a fallback: it is sent when the authenticator has no value of its own and
  // is not in the middle of an exchange.
  if (value.empty() && bearer && !bearer->empty() && credentials_allowed() &&
      !server_auth_->active())
    value = "Bearer " + *bearer;
  if (!value.empty()) h.push_back({"Authorization", value});
  if (absolute_form() && proxy_auth_) {
    std::string proxy_value = proxy_auth_->field_value(plan_.method, target, plan_.body_bytes);
    if (!proxy_value.empty()) h.push_back({"Proxy-Authorization", proxy_value});
  }
}

ZARNcode Exchange::check_body_signable() {
  // An empty optional marks a streamed body. A request without a body holds an empty view instead,
  // so it passes here just like one whose bytes are in memory.
  if (plan_.body_bytes) return ZARNE_OK;
  bool server = server_auth_->needs_whole_body();
  if (!server && !(absolute_form() && proxy_auth_ && proxy_auth_->needs_whole_body()))
    return ZARNE_OK;
  return t_.failf(ZARNE_LOGIN_DENIED,
                  "The %s offers Digest only with qop=auth-int, which hashes the whole body; "
                  "a streamed upload cannot be answered that way",
                  server ? "server" : "proxy");
}

// Sets `again` when an answer to the challenge is worth sending. When the rounds run out it is set
// back to false without an error, so the 401 or 407 goes on through handle_response() as an
// ordinary response.
ZARNcode Exchange::check_auth(bool& again) {
  again = false;
  int status = head_.status();
  if (status == 401) {
    ZARNcode rc = server_auth_->on_challenge(t_, head_.get_all("WWW-Authenticate"), again);
    // Stored before rc is looked at, so the offered methods are reported even when the challenge
    // ends in an error.
    t_.info.httpauth_avail = static_cast<long>(server_auth_->offered());
    if (rc) return rc;
  } else if (status == 407 && proxy_auth_ && absolute_form()) {
    ZARNcode rc = proxy_auth_->on_challenge(t_, head_.get_all("Proxy-Authenticate"), again);
    t_.info.proxyauth_avail = static_cast<long>(proxy_auth_->offered());
    if (rc) return rc;
  } else if (status >= 200 && status < 300) {
    return server_auth_->on_accepted(t_, head_.get_all("WWW-Authenticate"));
  }
  if (again && auth_round_ >= kMaxAuthRounds) {
    t_.infof("Giving up on authentication after %d rounds", auth_round_);
    again = false;
  }
  return ZARNE_OK;
}

// Called before authentication and redirects are judged, so cookies set by a 401 or a 302 are
// taken as well.
void Exchange::take_cookies() {
  for (std::string_view value : head_.get_all("Set-Cookie"))
    take_set_cookie(t_, value, host_, t_.url.path);
}

}  // namespace zarn::http
