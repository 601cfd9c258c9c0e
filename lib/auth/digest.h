// HTTP Digest access authentication (RFC 7616): challenge parsing and the
// Authorization value for one request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::auth {

struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  bool has_opaque = false;
  std::string algorithm = "MD5";   // MD5, MD5-sess, SHA-256(-sess), SHA-512-256(-sess)
  std::vector<std::string> qop;    // offered: "auth", "auth-int"
  bool stale = false;
  bool userhash = false;
};

struct DigestRequest {
  std::string method;
  std::string uri;                 // request-target as sent
  std::string user;
  std::string password;
  std::string cnonce;              // empty: a random one is made
  uint32_t nonce_count = 1;
  std::string_view body;           // for qop auth-int
};

// Parses the parameters after "Digest " in a WWW-Authenticate or
// Proxy-Authenticate value. Returns false when nonce or realm is missing or
// the algorithm is not one this build supports.
bool parse_digest_challenge(std::string_view params, DigestChallenge& out);

// The quality of protection answered with: "auth" when offered (it needs
// no body), else "auth-int", else "" (the old form without qop).
std::string digest_qop(const DigestChallenge& challenge);

// The full header value, starting with "Digest ". With qop auth-int,
// `request.body` must hold the whole request body.
std::string digest_authorization(const DigestChallenge& challenge, const DigestRequest& request);

// Lower-case hex digest of `data` with the algorithm's hash (without "-sess").
std::string digest_hash(std::string_view algorithm, std::string_view data);

}  // namespace zarn::auth
