/*
 * Answers authentication challenges from a server or proxy and builds the credentials to send
 * back. Challenge fields are split into schemes with parameters, and the strongest method that is
 * offered, allowed and able to start is chosen. The object carries the state between requests:
 * on_challenge picks or advances a method and sets retry, field_value then builds the value for
 * the repeated request and notes that it was sent, and a further on_challenge uses that note to
 * tell a refusal or a next handshake step from a first challenge. on_accepted finishes a Negotiate
 * exchange after success.
 */
#include "auth/authenticator.h"

#include "core/transfer.h"
#include "auth/negotiate.h"
#include "util/base64.h"
#include "util/strings.h"
#include "util/openssl_api.h"

namespace zarn::auth {

namespace {

// Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the lower
// bound, otherwise the upper one.
bool is_token_char(char c) {
  return c > 0x20 && c < 0x7f && c != ',' && c != '=' && c != '"' && c != ';';
}

// Position just past a quoted string starting at `i` (which holds '"').
size_t skip_quoted(std::string_view v, size_t i) {
  for (++i; i < v.size(); ++i) {
    // Steps over the escaped character too, so \" does not end the string.
    if (v[i] == '\\') ++i;
    else if (v[i] == '"') return i + 1;
  }
  // An unterminated string runs to the end. A trailing backslash can push i one past the size, so
  // the size is returned and not i.
  return v.size();
}

// Does a new challenge start at `i`: a token followed by a space or the end,
// rather than by '=' (which makes it an auth-param of the one before)?
bool challenge_starts_at(std::string_view v, size_t i) {
  size_t j = i;
  while (j < v.size() && is_token_char(v[j])) ++j;
  // No token at all, as at the second of two commas, starts nothing.
  if (j == i) return false;
  return j == v.size() || v[j] == ' ' || v[j] == '\t' || v[j] == ',';
}

// The first match wins when a scheme appears twice. The pointer refers into the vector and is
// valid only while that stays unchanged.
const Challenge* find_scheme(const std::vector<Challenge>& all, std::string_view scheme) {
  for (const Challenge& c : all)
    if (iequals(c.scheme, scheme)) return &c;
  return nullptr;
}

// Besides logging, start looks up the challenge by this name, so each must match the scheme's
// spelling on the wire, apart from case.
const char* method_name(unsigned long method) {
  switch (method) {
    case ZARNAUTH_BASIC: return "Basic";
    case ZARNAUTH_DIGEST: return "Digest";
    case ZARNAUTH_NTLM: return "NTLM";
    case ZARNAUTH_GSSNEGOTIATE: return "Negotiate";
    default: return "none";
  }
}

// Strongest first.
constexpr unsigned long kPreference[] = {ZARNAUTH_GSSNEGOTIATE, ZARNAUTH_NTLM, ZARNAUTH_DIGEST,
                                         ZARNAUTH_BASIC};

}  // namespace

// One field may hold several challenges, and commas separate both challenges and their parameters.
// Digest realm="a", qop="auth", Basic realm="b" gives two entries: qop is followed by '=' and
// stays with Digest, while Basic is followed by a space and opens a new one.
std::vector<Challenge> split_challenges(std::string_view value) {
  std::vector<Challenge> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  // Closes the open challenge, if there is one, at the given end. Text ahead of the first
  // challenge is dropped, as start is still npos.
  auto finish = [&](size_t end) {
    if (start == std::string_view::npos) return;
    std::string_view text = trim_blanks(value.substr(start, end - start));
    while (!text.empty() && text.back() == ',') text = trim_blanks(text.substr(0, text.size() - 1));
    size_t sp = 0;
    while (sp < text.size() && is_token_char(text[sp])) ++sp;
    out.push_back({std::string(text.substr(0, sp)), std::string(trim_blanks(text.substr(sp)))});
    start = std::string_view::npos;
  };
  bool at_item = true;  // at the start of the value or just after a comma
  while (i < value.size()) {
    char c = value[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (at_item && challenge_starts_at(value, i)) {
      finish(i);
      start = i;
    }
    // Only the first token after a comma is tested, so the data following "NTLM " is not taken for
    // another scheme.
    at_item = false;
    if (c == '"') {
      // Jumping over the whole string keeps commas inside a quoted realm from splitting it.
      i = skip_quoted(value, i);
    } else {
      if (c == ',') at_item = true;
      ++i;
    }
  }
  finish(value.size());
  return out;
}

// An unknown scheme gives 0 and adds nothing to the offered mask. Bearer is recognised here, but
// kPreference does not list it, so on_challenge never starts it.
unsigned long auth_bit(std::string_view scheme) {
  if (iequals(scheme, "Basic")) return ZARNAUTH_BASIC;
  if (iequals(scheme, "Digest")) return ZARNAUTH_DIGEST;
  if (iequals(scheme, "NTLM")) return ZARNAUTH_NTLM;
  if (iequals(scheme, "Negotiate")) return ZARNAUTH_GSSNEGOTIATE;
  if (iequals(scheme, "Bearer")) return ZARNAUTH_BEARER;
  return 0;
}

// Splits at the first colon, so a password may contain more: "joe;AUTH=X:a:b" gives user "joe",
// options "AUTH=X" and password "a:b". Without a semicolon, login_options is left untouched.
Credentials parse_userpwd(std::string_view text, std::string* login_options) {
  Credentials c;
  c.present = true;
  size_t colon = text.find(':');
  std::string_view user = text.substr(0, colon);
  if (colon != std::string_view::npos) c.password = std::string(text.substr(colon + 1));
  size_t semi = user.find(';');
  if (semi != std::string_view::npos) {
    if (login_options) *login_options = std::string(user.substr(semi + 1));
    user = user.substr(0, semi);
  }
  c.user = std::string(user);
  return c;
}

// ZARNAUTH_ONLY is a modifier and not a method; removing it lets the comparison with
// ZARNAUTH_BASIC below succeed when both were set.
Authenticator::Authenticator(unsigned long allowed, Credentials credentials, std::string host,
                             long delegation, bool proxy)
    : allowed_(allowed & ~ZARNAUTH_ONLY),
      credentials_(std::move(credentials)),
      host_(std::move(host)),
      delegation_(delegation),
      proxy_(proxy) {
  // Basic goes out before any challenge only when nothing else was allowed:
  // with a choice, the peer says first what it wants.
  if (allowed_ == ZARNAUTH_BASIC && credentials_.present) method_ = ZARNAUTH_BASIC;
}

Authenticator::~Authenticator() = default;

// With auth-int the digest covers the request body, so the body must be complete before
// field_value is called.
bool Authenticator::needs_whole_body() const {
  return method_ == ZARNAUTH_DIGEST && digest_qop(digest_) == "auth-int";
}

// Call it once per request sent, since it changes state. An empty result means there is nothing to
// send.
std::string Authenticator::field_value(const std::string& method, const std::string& uri,
                                       std::optional<std::string_view> body) {
  switch (method_) {
    case ZARNAUTH_BASIC:
      sent_ = true;
      return "Basic " + base64_encode(credentials_.user + ":" + credentials_.password);
    case ZARNAUTH_DIGEST: {
      sent_ = true;
      DigestRequest request;
      request.method = method;
      request.uri = uri;
      request.user = credentials_.user;
      request.password = credentials_.password;
      // Counts the uses of one nonce, starting at 1, so the server can detect a replay. A new
      // nonce sets the count back to 0.
      request.nonce_count = ++nonce_count_;
      if (body) request.body = *body;
      return digest_authorization(digest_, request);
    }
    case ZARNAUTH_NTLM:
      // Stage 1 sends the opening message and stage 3 the answer to the server's challenge; at
      // stage 4 the result is empty.
      if (ntlm_stage_ == 1) {
        sent_ = true;
        return "NTLM " + ntlm_negotiate_message();
      }
      if (ntlm_stage_ == 3) {
        ntlm_stage_ = 4;  // the connection is authenticated from here on
        return "NTLM " + ntlm_authenticate_message(ntlm_, credentials_.user, credentials_.password);
      }
      return {};
    case ZARNAUTH_GSSNEGOTIATE: {
      sent_ = true;
      std::string value;
      // Swapping empties the member, so each token goes out once.
      value.swap(negotiate_value_);
      return value;
    }
    default:
      return {};
  }
}

unsigned long Authenticator::pick(unsigned long offered) const {
  for (unsigned long m : kPreference)
    if (offered & allowed_ & m) return m;
  return ZARNAUTH_NONE;
}

ZARNcode Authenticator::on_challenge(Transfer& t, const std::vector<std::string_view>& values,
                                     bool& retry) {
  retry = false;
  std::vector<Challenge> all;
  for (std::string_view v : values)
    for (Challenge& c : split_challenges(v)) all.push_back(std::move(c));
  offered_ = 0;
  for (const Challenge& c : all) offered_ |= auth_bit(c.scheme);
  const char* peer = proxy_ ? "proxy" : "server";
  // Credentials already went out, so this challenge is the peer's reply to them. NTLM past stage 1
  // and Basic have no further step and count as refused, with retry left false.
  if (sent_) {
    if (method_ == ZARNAUTH_NTLM && ntlm_stage_ == 1) return continue_ntlm(t, all, retry);
    if (method_ == ZARNAUTH_GSSNEGOTIATE) return continue_negotiate(t, all, retry);
    if (method_ == ZARNAUTH_DIGEST) return continue_digest(t, all, retry);
    t.infof("The %s refused the %s credentials", peer, method_name(method_));
    return ZARNE_OK;
  }
  unsigned long usable = offered_ & allowed_;
  // A method that cannot start leaves retry false and the loop moves on to the next weaker one, so
  // an unanswerable Digest challenge can still lead to Basic.
  for (unsigned long m : kPreference) {
    if (!(usable & m)) continue;
    if (ZARNcode rc = start(t, m, all, retry)) return rc;
    if (retry) return ZARNE_OK;
  }
  if (!all.empty()) t.infof("No usable authentication method in the %s's challenge", peer);
  return ZARNE_OK;
}

ZARNcode Authenticator::start(Transfer& t, unsigned long method, const std::vector<Challenge>& all,
                              bool& retry) {
  retry = false;
  const Challenge* c = find_scheme(all, method_name(method));
  if (!c) return ZARNE_OK;
  // Negotiate alone may start without a user name and password.
  if (method != ZARNAUTH_GSSNEGOTIATE && !credentials_.present) return ZARNE_OK;
  std::string why;
  if ((method == ZARNAUTH_DIGEST || method == ZARNAUTH_NTLM) && !openssl_ready(why)) {
    t.infof("%s is not possible: %s", method_name(method), why.c_str());
    return ZARNE_OK;
  }
  switch (method) {
    case ZARNAUTH_BASIC:
      break;
    case ZARNAUTH_DIGEST:
      if (!parse_digest_challenge(c->params, digest_)) {
        t.infof("Ignoring a Digest challenge this build cannot answer");
        return ZARNE_OK;
      }
      nonce_count_ = 0;
      break;
    case ZARNAUTH_NTLM:
      ntlm_stage_ = 1;
      break;
    case ZARNAUTH_GSSNEGOTIATE: {
      auto ctx = std::make_unique<NegotiateContext>(host_, delegation_);
      std::string error;
      // The context is kept in negotiate_ only once its first step has succeeded.
      if (ctx->step(c->params, negotiate_value_, error) != ZARNE_OK) {
        t.infof("Negotiate is not possible: %s", error.c_str());
        return ZARNE_OK;
      }
      negotiate_ = std::move(ctx);
      break;
    }
    default:
      return ZARNE_OK;
  }
  // Reached only after the method's checks have passed, so a failed start leaves the previous
  // method_ in place.
  method_ = method;
  sent_ = false;
  retry = true;
  t.infof("Authenticating to the %s with %s", proxy_ ? "proxy" : "server", method_name(method));
  return ZARNE_OK;
}

ZARNcode Authenticator::continue_ntlm(Transfer& t, const std::vector<Challenge>& all, bool& retry) {
  const Challenge* c = find_scheme(all, "NTLM");
  // A bare "NTLM" without data carries no challenge to answer, so the handshake ends without a
  // retry.
  if (!c || c->params.empty()) {
    t.infof("The NTLM handshake got no challenge message");
    return ZARNE_OK;
  }
  if (!ntlm_parse_challenge(c->params, ntlm_))
    return t.failf(ZARNE_REMOTE_ACCESS_DENIED, "The NTLM challenge message is malformed");
  ntlm_stage_ = 3;
  retry = true;
  return ZARNE_OK;
}

ZARNcode Authenticator::continue_negotiate(Transfer& t, const std::vector<Challenge>& all,
                                           bool& retry) {
  const Challenge* c = find_scheme(all, "Negotiate");
  if (!c || !negotiate_) return ZARNE_OK;
  std::string error;
  ZARNcode rc = negotiate_->step(c->params, negotiate_value_, error);
  // A refusal is an ordinary outcome and leaves the response as it is; other errors fail the
  // transfer.
  if (rc == ZARNE_LOGIN_DENIED) {
    t.infof("The server refused the Negotiate credentials");
    return ZARNE_OK;
  }
  if (rc) return t.failf(rc, "%s", error.c_str());
  // Without a new token, a repeated request would have nothing to add.
  retry = !negotiate_value_.empty();
  return ZARNE_OK;
}

ZARNcode Authenticator::continue_digest(Transfer& t, const std::vector<Challenge>& all,
                                        bool& retry) {
  const Challenge* c = find_scheme(all, "Digest");
  DigestChallenge fresh;
  // Parsing into fresh leaves digest_ intact if this fails. The stale_retried_ flag allows one
  // such retry, so a server that calls every nonce stale cannot keep the request looping.
  if (c && !stale_retried_ && parse_digest_challenge(c->params, fresh) && fresh.stale) {
    // The nonce expired, not the password: one more try with the new one.
    stale_retried_ = true;
    digest_ = fresh;
    nonce_count_ = 0;
    retry = true;
    t.infof("The Digest nonce went stale; retrying with the new one");
    return ZARNE_OK;
  }
  t.infof("The %s refused the Digest credentials", proxy_ ? "proxy" : "server");
  return ZARNE_OK;
}

// A successful reply may carry the server's last Negotiate token, which lets the client check the
// server in turn. If that step fails, the transfer fails despite the success status.
ZARNcode Authenticator::on_accepted(Transfer& t, const std::vector<std::string_view>& values) {
  if (method_ != ZARNAUTH_GSSNEGOTIATE || !negotiate_ || negotiate_->complete()) return ZARNE_OK;
  for (std::string_view v : values) {
    for (const Challenge& c : split_challenges(v)) {
      if (!iequals(c.scheme, "Negotiate") || c.params.empty()) continue;
      std::string value, error;
      if (ZARNcode rc = negotiate_->step(c.params, value, error)) return t.failf(rc, "%s", error.c_str());
      return ZARNE_OK;
    }
  }
  return ZARNE_OK;
}

}  // namespace zarn::auth
