/*
 * Picks a SASL mechanism and plays the client's part in its exchange, working purely on strings
 * and doing no network I/O of its own. The login options and the server's list become bit masks,
 * sasl_choose() narrows them to one bit, and make_sasl_client() turns that bit into a client
 * object. The caller asks for initial_response() if the protocol has room for one, then passes
 * challenges to respond(), directly or through respond_base64(). Most clients defined here
 * remember how far they have got, so an object serves a single exchange and its calls must follow
 * the order of the wire.
 */
#include "auth/sasl.h"

#include "auth/ntlm.h"
#include "auth/sasl_gssapi.h"
#include "util/base64.h"
#include "util/strings.h"

#include <cstdio>
#include <vector>
#include "util/openssl_calls.h"  // last: routes OpenSSL calls through the lazy table

namespace zarn::auth {

namespace {

// Pairs one mechanism bit with its wire name. Lookups by name, lookups by bit and the choice of
// mechanism all walk the same table, so a mechanism without a row is neither recognised nor
// chosen.
struct MechanismName {
  unsigned bit;
  const char* name;
};

// Strongest first: the order sasl_choose() tries them in.
constexpr MechanismName kMechanisms[] = {
    {kSaslExternal, "EXTERNAL"}, {kSaslGssapi, "GSSAPI"},   {kSaslDigestMd5, "DIGEST-MD5"},
    {kSaslCramMd5, "CRAM-MD5"},  {kSaslNtlm, "NTLM"},       {kSaslXoauth2, "XOAUTH2"},
    {kSaslPlain, "PLAIN"},       {kSaslLogin, "LOGIN"},
};

// sasl_choose() drops these when there is no password. EXTERNAL, GSSAPI and XOAUTH2 are left out
// because they prove the identity by other means.
constexpr unsigned kPasswordMechanisms = kSaslLogin | kSaslPlain | kSaslCramMd5 | kSaslDigestMd5 | kSaslNtlm;

// High nibble first: 0x3f gives 3 and 15, so "3f". The digits must stay lower case, since
// DIGEST-MD5 feeds this text into further hashes and compares rspauth with case mattering.
std::string to_hex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Returns the 16 digest bytes themselves, not text. They may include NULs, hence the explicit
// length. A failed digest gives an empty string.
std::string md5_raw(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, EVP_md5(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string md5_hex(std::string_view data) {
  std::string raw = md5_raw(data);
  return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// Leaves `error` untouched on success, so callers may hand in their own error string without
// clearing it afterwards.
bool openssl_or_fail(std::string& error) {
  std::string why;
  if (openssl_ready(why)) return true;
  error = why;
  return false;
}

// PLAIN (RFC 4616): everything in the initial response.
class PlainClient final : public SaslClient {
 public:
  // The separators are added as char '\0'; a "\0" literal would count as an empty C string and add
  // nothing. With no authzid, user "tim" and password "pw" give NUL tim NUL pw, 1+3+1+2 = 7 bytes.
  explicit PlainClient(const SaslCredentials& c) : message_(c.authzid + '\0' + c.user + '\0' + c.password) {}
  unsigned mechanism() const override { return kSaslPlain; }
  std::optional<std::string> initial_response(std::string&) override {
    sent_ = true;
    return message_;
  }
  // Reached first when the protocol allowed no initial response: the server's prompt is ignored
  // and the message goes out now. If it has already been sent, PLAIN has nothing left to say and
  // the login fails.
  ZARNcode respond(std::string_view, std::string& response, std::string& error) override {
    if (sent_) {
      error = "server sent a further PLAIN challenge";
      return ZARNE_LOGIN_DENIED;
    }
    sent_ = true;
    response = message_;
    return ZARNE_OK;
  }

 private:
  std::string message_;
  bool sent_ = false;
};

// LOGIN: the server asks for the user name, then the password.
class LoginClient final : public SaslClient {
 public:
  explicit LoginClient(const SaslCredentials& c) : user_(c.user), password_(c.password) {}
  unsigned mechanism() const override { return kSaslLogin; }
  std::optional<std::string> initial_response(std::string&) override { return std::nullopt; }
  // Goes by the order of the prompts alone and never reads their text, so differently worded
  // servers work alike. The step advances on each call, which makes the third one an error.
  ZARNcode respond(std::string_view, std::string& response, std::string& error) override {
    switch (step_++) {
      case 0: response = user_; return ZARNE_OK;
      case 1: response = password_; return ZARNE_OK;
      default:
        error = "server sent a third LOGIN challenge";
        return ZARNE_LOGIN_DENIED;
    }
  }

 private:
  std::string user_, password_;
  int step_ = 0;
};

// CRAM-MD5 (RFC 2195): one keyed hash of the server's challenge.
class CramMd5Client final : public SaslClient {
 public:
  explicit CramMd5Client(const SaslCredentials& c) : user_(c.user), password_(c.password) {}
  unsigned mechanism() const override { return kSaslCramMd5; }
  std::optional<std::string> initial_response(std::string&) override { return std::nullopt; }
  ZARNcode respond(std::string_view challenge, std::string& response, std::string& error) override {
    // An empty challenge is refused because a hash over it would be the same at every login and
    // answer nothing the server chose.
    if (answered_ || challenge.empty()) {
      error = answered_ ? "server sent a second CRAM-MD5 challenge" : "server sent an empty CRAM-MD5 challenge";
      return ZARNE_WEIRD_SERVER_REPLY;
    }
    answered_ = true;
    response = cram_md5_response(user_, password_, challenge);
    return ZARNE_OK;
  }

 private:
  std::string user_, password_;
  bool answered_ = false;
};

// The directives of a DIGEST-MD5 challenge: name=value or name="value",
// separated by commas.
std::vector<std::pair<std::string, std::string>> digest_directives(std::string_view text) {
  // Names are lowered so that callers can compare with ==, while values keep their case. Order and
  // duplicates are preserved, leaving it to the caller which one counts. For example,
  // Realm="a\"b",qop=auth yields (realm, a"b) and (qop, auth).
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ',' || text[i] == ' ' || text[i] == '\t')) ++i;
    size_t eq = text.find('=', i);
    // Text without a further '=' holds no more directives; what was collected so far is still
    // returned.
    if (eq == std::string_view::npos) break;
    std::string name(trim_blanks(text.substr(i, eq - i)));
    for (char& c : name) c = ascii_tolower(c);
    i = eq + 1;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      // Commas inside the quotes belong to the value, which is how qop="auth,auth-int" stays in
      // one piece. A backslash makes the next character literal, so an escaped quote does not end
      // the value.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
      // Steps over the closing quote. If that quote is missing, the value runs to the end and i
      // lands one past the size, which the loop conditions tolerate.
      ++i;
    } else {
      size_t end = text.find(',', i);
      if (end == std::string_view::npos) end = text.size();
      value.assign(trim_blanks(text.substr(i, end - i)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// Whether the comma-separated qop list holds plain "auth".
bool offers_qop_auth(std::string_view list) {
  // Compares whole items, so "auth-int" alone does not match, while "auth-int,auth" matches on its
  // second item. Without a comma, substr() takes the entire rest.
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (iequals(trim_blanks(list.substr(0, comma)), "auth")) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The reverse of the unquoting in digest_directives(): a"b becomes "a\"b". Only the wire form is
// escaped; the hashes are computed over the plain values.
std::string digest_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// DIGEST-MD5 (RFC 2831) with qop "auth": a response to the server's nonce,
// and a check of the server's own proof (rspauth) in the second round.
class DigestMd5Client final : public SaslClient {
 public:
  explicit DigestMd5Client(const SaslCredentials& c) : credentials_(c) {}
  unsigned mechanism() const override { return kSaslDigestMd5; }
  std::optional<std::string> initial_response(std::string&) override { return std::nullopt; }

  ZARNcode respond(std::string_view challenge, std::string& response, std::string& error) override {
    // An empty expected_rspauth_ marks the first round. first() fills it in, which turns the next
    // challenge into the check of the server's proof.
    if (expected_rspauth_.empty()) return first(challenge, response, error);
    for (auto& [name, value] : digest_directives(challenge)) {
      if (name == "rspauth") {
        if (value != expected_rspauth_) {
          error = "DIGEST-MD5: the server's rspauth does not prove it knows the password";
          return ZARNE_LOGIN_DENIED;
        }
        // The proof is acknowledged with an empty response; the server still has to report success
        // afterwards.
        response.clear();
        return ZARNE_OK;
      }
    }
    error = "DIGEST-MD5: the server's second challenge has no rspauth";
    return ZARNE_WEIRD_SERVER_REPLY;
  }

 private:
  ZARNcode first(std::string_view challenge, std::string& response, std::string& error) {
    std::string realm, nonce, qop_list, charset, algorithm;
    bool realm_seen = false;
    for (auto& [name, value] : digest_directives(challenge)) {
      // A server may list several realms, and the first one is used. For the other directives a
      // repeat overwrites the earlier value.
      if (name == "realm" && !realm_seen) {
        realm = value;
        realm_seen = true;
      } else if (name == "nonce") {
        nonce = value;
      } else if (name == "qop") {
        qop_list = value;
      } else if (name == "charset") {
        charset = value;
      } else if (name == "algorithm") {
        algorithm = value;
      }
    }
    // A missing algorithm counts as a mismatch too, because digest_md5_values() computes only the
    // md5-sess form.
    if (nonce.empty() || !iequals(algorithm, "md5-sess")) {
      error = "DIGEST-MD5 challenge without a nonce or md5-sess: " + std::string(challenge.substr(0, 200));
      return ZARNE_WEIRD_SERVER_REPLY;
    }
    // A challenge without a qop directive passes, as "auth" is then taken for granted.
    if (!qop_list.empty() && !offers_qop_auth(qop_list)) {
      error = "DIGEST-MD5: the server offers no qop this build speaks (" + qop_list + ")";
      return ZARNE_LOGIN_DENIED;
    }
    if (!openssl_or_fail(error)) return ZARNE_LOGIN_DENIED;
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) {
      error = "no random bytes for the DIGEST-MD5 client nonce";
      return ZARNE_OUT_OF_MEMORY;
    }
    // 16 random bytes become 32 hex digits. The client nonce enters the hash, so the response
    // differs between logins even if the server repeats its nonce.
    std::string cnonce = to_hex(random, sizeof random);
    std::string uri = credentials_.service + "/" + credentials_.host;
    // The nonce count and URI given here must be the very ones written into the response below, or
    // the server computes a different hash. The count stays at 1 because each nonce is used once.
    DigestMd5Values values = digest_md5_values(credentials_.user, realm, credentials_.password, nonce, cnonce,
                                               "00000001", uri, credentials_.authzid);
    expected_rspauth_ = values.rspauth;
    response = "username=" + digest_quoted(credentials_.user);
    // The realm is echoed only if the server named one, even an empty one. Without it the hash
    // uses an empty realm.
    if (realm_seen) response += ",realm=" + digest_quoted(realm);
    response += ",nonce=" + digest_quoted(nonce) + ",cnonce=" + digest_quoted(cnonce) +
                ",nc=00000001,qop=auth,digest-uri=" + digest_quoted(uri) + ",response=" + values.response;
    if (!credentials_.authzid.empty()) response += ",authzid=" + digest_quoted(credentials_.authzid);
    if (iequals(charset, "utf-8")) response += ",charset=utf-8";
    return ZARNE_OK;
  }

  SaslCredentials credentials_;
  std::string expected_rspauth_;
};

// The ntlm_* functions speak base64, while respond() deals in raw bytes that respond_base64()
// encodes again. Skipping this step would encode the messages twice.
std::string decode_or_empty(const std::string& base64) {
  std::vector<unsigned char> raw;
  if (!zarn::base64_decode(base64, raw)) return {};
  return std::string(raw.begin(), raw.end());
}

// NTLM: the negotiate message first, then the answer to the challenge.
class NtlmClient final : public SaslClient {
 public:
  explicit NtlmClient(const SaslCredentials& c) : user_(c.user), password_(c.password) {}
  unsigned mechanism() const override { return kSaslNtlm; }
  std::optional<std::string> initial_response(std::string&) override {
    negotiated_ = true;
    return decode_or_empty(ntlm_negotiate_message());
  }
  ZARNcode respond(std::string_view challenge, std::string& response, std::string& error) override {
    // Without an initial response the first challenge is just the server's prompt, so its content
    // is ignored and the negotiate message is sent. The next call is then treated as the real
    // challenge.
    if (!negotiated_) {
      negotiated_ = true;
      response = decode_or_empty(ntlm_negotiate_message());
      return ZARNE_OK;
    }
    NtlmChallenge parsed;
    // Encoded again because ntlm_parse_challenge() expects the base64 form, whereas the challenge
    // arrives here already decoded.
    if (!ntlm_parse_challenge(zarn::base64_encode(challenge), parsed)) {
      error = "the server's NTLM challenge cannot be read";
      return ZARNE_WEIRD_SERVER_REPLY;
    }
    response = decode_or_empty(ntlm_authenticate_message(parsed, user_, password_));
    return ZARNE_OK;
  }

 private:
  std::string user_, password_;
  bool negotiated_ = false;
};

// XOAUTH2: the user and the bearer token in one message. A failed token
// draws a challenge (a JSON error), answered with an empty line so the
// server ends the exchange with its refusal.
class Xoauth2Client final : public SaslClient {
 public:
  // "\x01" is a literal of its own because a hex escape takes in all hex digits that follow, and
  // the 'a' of "auth" is one.
  explicit Xoauth2Client(const SaslCredentials& c)
      : message_("user=" + c.user + "\x01" + "auth=Bearer " + c.bearer + "\x01\x01") {}
  unsigned mechanism() const override { return kSaslXoauth2; }
  std::optional<std::string> initial_response(std::string&) override {
    sent_ = true;
    return message_;
  }
  // Returns OK even when the token was refused; the failure shows up as the server's next word,
  // not here.
  ZARNcode respond(std::string_view, std::string& response, std::string&) override {
    response = sent_ ? std::string() : message_;
    sent_ = true;
    return ZARNE_OK;
  }

 private:
  std::string message_;
  bool sent_ = false;
};

// EXTERNAL (RFC 4422 appendix A): the identity comes from outside the
// exchange (the TLS client certificate); only the user name to act as is
// sent.
class ExternalClient final : public SaslClient {
 public:
  // May be empty when neither name is set. sasl_login() sends an empty initial response as "=".
  explicit ExternalClient(const SaslCredentials& c) : identity_(c.authzid.empty() ? c.user : c.authzid) {}
  unsigned mechanism() const override { return kSaslExternal; }
  std::optional<std::string> initial_response(std::string&) override { return identity_; }
  ZARNcode respond(std::string_view, std::string& response, std::string&) override {
    response = identity_;
    return ZARNE_OK;
  }

 private:
  std::string identity_;
};

}  // namespace

unsigned sasl_mechanism_bit(std::string_view name) {
  for (const MechanismName& m : kMechanisms) {
    if (iequals(name, m.name)) return m.bit;
  }
  return 0;
}

// Expects exactly one bit. A combined mask or an unknown bit gives "", never null, so the result
// can go straight into a message.
const char* sasl_mechanism_name(unsigned bit) {
  for (const MechanismName& m : kMechanisms) {
    if (m.bit == bit) return m.name;
  }
  return "";
}

// Unknown words and the empty items between repeated blanks add 0. "PLAIN LOGIN X-FOO" gives 2 | 1
// | 0 = 3.
unsigned sasl_parse_list(std::string_view list) {
  unsigned bits = 0;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = list.size();
    bits |= sasl_mechanism_bit(list.substr(at, end - at));
    at = end + 1;
  }
  return bits;
}

bool parse_login_options(std::string_view options, LoginPreference& out, std::string& error) {
  out = LoginPreference();
  bool restricted = false;
  // Starts with nothing allowed and explicit_choice set. It replaces the permissive defaults only
  // if at least one option was read, so naming one mechanism shuts out the rest:
  // "AUTH=PLAIN;AUTH=LOGIN" gives sasl = 2 | 1 = 3 with clear_login and apop off.
  LoginPreference chosen{0, false, false, true};
  while (!options.empty()) {
    size_t semi = options.find(';');
    std::string_view item = options.substr(0, semi);
    options = semi == std::string_view::npos ? std::string_view() : options.substr(semi + 1);
    // Empty items, as in "AUTH=PLAIN;;" are skipped without counting as a restriction.
    if (item.empty()) continue;
    if (!istarts_with(item, "AUTH=")) {
      error = "unknown login option: " + std::string(item);
      return false;
    }
    std::string_view value = item.substr(5);
    if (value == "*") {
      // kSaslDefault leaves out GSSAPI and EXTERNAL, which have to be named:
      // "AUTH=*;AUTH=EXTERNAL" adds the latter.
      chosen.sasl |= kSaslDefault;
      chosen.clear_login = chosen.apop = true;
    } else if (iequals(value, "+LOGIN")) {
      chosen.clear_login = true;
    } else if (iequals(value, "+APOP")) {
      chosen.apop = true;
    } else if (unsigned bit = sasl_mechanism_bit(value)) {
      chosen.sasl |= bit;
    } else {
      error = "unknown authentication mechanism in login options: " + std::string(value);
      return false;
    }
    restricted = true;
  }
  if (restricted) out = chosen;
  return true;
}

unsigned sasl_choose(unsigned offered, unsigned allowed, bool have_password, bool have_bearer) {
  unsigned usable = offered & allowed;
  if (!have_bearer) usable &= ~kSaslXoauth2;
  // Must come before the table walk, where XOAUTH2 ranks below the challenge-response mechanisms.
  if (have_bearer && (usable & kSaslXoauth2)) return kSaslXoauth2;
  if (!have_password) usable &= ~kPasswordMechanisms;
  // The first row that matches wins. If PLAIN, LOGIN and CRAM-MD5 are offered and allowed (mask 7)
  // and there is a password, the result is CRAM-MD5 (4); without a password it is 0.
  for (const MechanismName& m : kMechanisms) {
    if (usable & m.bit) return m.bit;
  }
  return 0;
}

ZARNcode SaslClient::respond_base64(std::string_view challenge_base64, std::string& response_base64,
                                    std::string& error) {
  challenge_base64 = trim_blanks(challenge_base64);
  std::vector<unsigned char> raw;
  // Both an empty challenge and "=" stand for zero bytes and skip decoding, leaving `raw` empty.
  if (!challenge_base64.empty() && challenge_base64 != "=" && !zarn::base64_decode(challenge_base64, raw)) {
    error = std::string("the server's ") + name() + " challenge is not base64: " +
            std::string(challenge_base64.substr(0, 100));
    return ZARNE_WEIRD_SERVER_REPLY;
  }
  std::string response;
  ZARNcode result = respond(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), response, error);
  // On failure response_base64 keeps its old value, so callers must look at the code before using
  // it.
  if (result != ZARNE_OK) return result;
  response_base64 = zarn::base64_encode(response);
  return ZARNE_OK;
}

std::unique_ptr<SaslClient> make_sasl_client(unsigned mechanism, const SaslCredentials& credentials,
                                             std::string& error) {
  switch (mechanism) {
    case kSaslPlain: return std::make_unique<PlainClient>(credentials);
    case kSaslLogin: return std::make_unique<LoginClient>(credentials);
    case kSaslXoauth2: return std::make_unique<Xoauth2Client>(credentials);
    case kSaslExternal: return std::make_unique<ExternalClient>(credentials);
    case kSaslGssapi: return make_gssapi_client(credentials, error);
    case kSaslCramMd5:
    case kSaslDigestMd5:
    case kSaslNtlm:
      // Only the mechanisms that hash need OpenSSL. PLAIN, LOGIN, XOAUTH2 and EXTERNAL return
      // above and work without it.
      if (!openssl_or_fail(error)) return nullptr;
      if (mechanism == kSaslCramMd5) return std::make_unique<CramMd5Client>(credentials);
      if (mechanism == kSaslDigestMd5) return std::make_unique<DigestMd5Client>(credentials);
      return std::make_unique<NtlmClient>(credentials);
    default:
      error = "unknown SASL mechanism";
      return nullptr;
  }
}

// The password is the HMAC key and the challenge the message. The reply is the user name, a blank
// and 32 hex digits; if HMAC fails it is empty.
std::string cram_md5_response(std::string_view user, std::string_view password, std::string_view challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
            reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &length))
    return {};
  return std::string(user) + " " + to_hex(digest, length);
}

DigestMd5Values digest_md5_values(std::string_view user, std::string_view realm, std::string_view password,
                                  std::string_view nonce, std::string_view cnonce, std::string_view nc,
                                  std::string_view digest_uri, std::string_view authzid) {
  // Starts from the 16 raw digest bytes, not their hex form, then binds them to both nonces. An
  // authzid is appended only if there is one, since even an empty field would change the hash.
  std::string a1 = md5_raw(std::string(user) + ":" + std::string(realm) + ":" + std::string(password));
  a1 += ":" + std::string(nonce) + ":" + std::string(cnonce);
  if (!authzid.empty()) a1 += ":" + std::string(authzid);
  std::string ha1 = md5_hex(a1);
  std::string middle = ":" + std::string(nonce) + ":" + std::string(nc) + ":" + std::string(cnonce) + ":auth:";
  DigestMd5Values out;
  // The two values differ only in the text before the URI: "AUTHENTICATE:" for the client, a bare
  // ":" for the server. The server therefore cannot pass by sending the client's response back.
  out.response = md5_hex(ha1 + middle + md5_hex("AUTHENTICATE:" + std::string(digest_uri)));
  out.rspauth = md5_hex(ha1 + middle + md5_hex(":" + std::string(digest_uri)));
  return out;
}

}  // namespace zarn::auth
