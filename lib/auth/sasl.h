// SASL (RFC 4422) for the mail protocols: which mechanisms a server offers,
// which one to use, and the client side of each mechanism's exchange. The
// engines carry the messages (AUTH, AUTHENTICATE, "334"/"+" challenges);
// this module only turns challenges into responses.
#pragma once

#include <zarn/zarn.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::auth {

// One bit per mechanism this build speaks.
enum SaslMechanism : unsigned {
  kSaslLogin = 1u << 0,
  kSaslPlain = 1u << 1,
  kSaslCramMd5 = 1u << 2,
  kSaslDigestMd5 = 1u << 3,
  kSaslGssapi = 1u << 4,
  kSaslExternal = 1u << 5,
  kSaslNtlm = 1u << 6,
  kSaslXoauth2 = 1u << 7,
};

// The mechanisms chosen when the user names none: those that need nothing
// but a user name and password (or a bearer token). EXTERNAL and GSSAPI
// authenticate with something else (a client certificate, a Kerberos
// ticket) and are used only when the login options ask for them.
constexpr unsigned kSaslDefault = kSaslLogin | kSaslPlain | kSaslCramMd5 | kSaslDigestMd5 | kSaslNtlm | kSaslXoauth2;
constexpr unsigned kSaslAll = kSaslDefault | kSaslGssapi | kSaslExternal;

// The bit of a mechanism name (case-insensitive), 0 when unknown.
unsigned sasl_mechanism_bit(std::string_view name);
const char* sasl_mechanism_name(unsigned bit);

// The known mechanisms in a blank-separated list ("PLAIN LOGIN X-FOO").
unsigned sasl_parse_list(std::string_view list);

// What the login options (";AUTH=..." of the user name, or
// ZARNOPT_LOGIN_OPTIONS) allow. "AUTH=*" allows everything the protocol
// can do; "AUTH=<mech>" one SASL mechanism (repeatable); "AUTH=+LOGIN" the
// protocol's own clear-text login (POP3 USER/PASS, IMAP LOGIN) and
// "AUTH=+APOP" POP3's APOP.
struct LoginPreference {
  unsigned sasl = kSaslDefault;
  bool clear_login = true;
  bool apop = true;
  bool explicit_choice = false;  // the user named mechanisms
};
// False with `error` set for an option or mechanism this build does not know.
bool parse_login_options(std::string_view options, LoginPreference& out, std::string& error);

// The strongest mechanism in both sets, or 0. With a bearer token XOAUTH2
// comes first; without one it is never chosen, and neither are the
// password mechanisms without a password.
unsigned sasl_choose(unsigned offered, unsigned allowed, bool have_password, bool have_bearer);

struct SaslCredentials {
  std::string user;
  std::string password;
  std::string bearer;     // OAuth 2.0 token for XOAUTH2
  std::string authzid;    // identity to act as; usually empty
  std::string host;       // the server's name, for DIGEST-MD5 and GSSAPI
  std::string service;    // "smtp", "imap", "pop"
};

// One exchange with one mechanism. Challenges and responses are raw bytes;
// the base64 helpers below wrap them for the wire.
class SaslClient {
 public:
  virtual ~SaslClient() = default;
  virtual unsigned mechanism() const = 0;
  const char* name() const { return sasl_mechanism_name(mechanism()); }

  // The response sent with the command itself when the protocol allows an
  // initial response; nullopt when the mechanism waits for a challenge.
  virtual std::optional<std::string> initial_response(std::string& error) = 0;

  // The answer to one server challenge. A failure code (ZARNE_LOGIN_DENIED,
  // ZARNE_WEIRD_SERVER_REPLY) comes with `error` set.
  virtual ZARNcode respond(std::string_view challenge, std::string& response, std::string& error) = 0;

  // Base64 on both sides: decodes the challenge, encodes the answer.
  ZARNcode respond_base64(std::string_view challenge_base64, std::string& response_base64, std::string& error);
};

// A client for one mechanism bit; null when the mechanism cannot run here
// (`error` says why, e.g. the GSS-API library is missing).
std::unique_ptr<SaslClient> make_sasl_client(unsigned mechanism, const SaslCredentials& credentials,
                                             std::string& error);

// The building blocks with published test vectors.
std::string cram_md5_response(std::string_view user, std::string_view password, std::string_view challenge);
// The DIGEST-MD5 "response" value and the "rspauth" the server must send
// back (both lower-case hex), for qop "auth".
struct DigestMd5Values {
  std::string response;
  std::string rspauth;
};
DigestMd5Values digest_md5_values(std::string_view user, std::string_view realm, std::string_view password,
                                  std::string_view nonce, std::string_view cnonce, std::string_view nc,
                                  std::string_view digest_uri, std::string_view authzid);

}  // namespace zarn::auth
