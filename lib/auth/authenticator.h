// The authentication conversation with one peer (the server or the proxy)
// over the requests of one transfer: which method to use, what to put in
// the Authorization (or Proxy-Authorization) field, and whether a 401/407
// is worth another try.
#pragma once

#include <zarn/zarn.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/digest.h"
#include "auth/ntlm.h"

namespace zarn {
class Transfer;
}

namespace zarn::auth {

class NegotiateContext;

struct Credentials {
  std::string user;
  std::string password;
  bool present = false;
};

// One challenge out of a WWW-Authenticate / Proxy-Authenticate value.
struct Challenge {
  std::string scheme;   // as sent ("Digest", "NTLM", ...)
  std::string params;   // the rest: auth-params or a token68
};

// Splits a field value that may hold several challenges separated by commas.
std::vector<Challenge> split_challenges(std::string_view value);

// The ZARNAUTH_* bit for a scheme name, 0 when unknown.
unsigned long auth_bit(std::string_view scheme);

// "user[;options][:password]" as ZARNOPT_USERPWD takes it.
Credentials parse_userpwd(std::string_view text, std::string* login_options = nullptr);

class Authenticator {
 public:
  // `allowed` is the ZARNAUTH_* mask; `host` names the peer for Negotiate.
  Authenticator(unsigned long allowed, Credentials credentials, std::string host,
                long delegation, bool proxy);
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // The field value for the next request to the peer; empty for none.
  // `body` is the whole request body when it is in memory, nullopt when it
  // is streamed.
  std::string field_value(const std::string& method, const std::string& uri,
                          std::optional<std::string_view> body);

  // The next field value must hash the request body (Digest with only
  // qop=auth-int on offer), so a streamed body cannot be answered.
  bool needs_whole_body() const;

  // After a 401/407 with these challenge field values: whether to send the
  // request again. ZARNE_OK with `retry` false hands the response to the
  // caller as it is.
  ZARNcode on_challenge(Transfer& t, const std::vector<std::string_view>& values, bool& retry);

  // After a final response that was not a challenge: lets Negotiate check
  // the server's last token.
  ZARNcode on_accepted(Transfer& t, const std::vector<std::string_view>& values);

  // The methods the peer offered in its last challenge.
  unsigned long offered() const { return offered_; }
  // NTLM authenticates the connection: its messages must share one.
  bool binds_connection() const { return method_ == ZARNAUTH_NTLM; }
  bool active() const { return method_ != ZARNAUTH_NONE; }

 private:
  unsigned long pick(unsigned long offered) const;
  ZARNcode start(Transfer& t, unsigned long method, const std::vector<Challenge>& all,
                 bool& retry);
  ZARNcode continue_ntlm(Transfer& t, const std::vector<Challenge>& all, bool& retry);
  ZARNcode continue_negotiate(Transfer& t, const std::vector<Challenge>& all, bool& retry);
  ZARNcode continue_digest(Transfer& t, const std::vector<Challenge>& all, bool& retry);

  unsigned long allowed_;
  Credentials credentials_;
  std::string host_;
  long delegation_;
  bool proxy_;
  unsigned long method_ = ZARNAUTH_NONE;  // the method in use
  unsigned long offered_ = 0;
  bool sent_ = false;            // credentials of method_ went out already
  DigestChallenge digest_;
  uint32_t nonce_count_ = 0;
  bool stale_retried_ = false;
  NtlmChallenge ntlm_;
  int ntlm_stage_ = 0;           // 1: type 1 to send/sent, 3: type 3
  std::unique_ptr<NegotiateContext> negotiate_;
  std::string negotiate_value_;
};

}  // namespace zarn::auth
