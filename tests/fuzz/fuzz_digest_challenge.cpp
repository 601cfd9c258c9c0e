// The parameters of a Digest challenge, and an answer built from them.
#include "fuzz_input.h"
#include "http/auth_digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarn::http::DigestChallenge challenge;
  if (!zarn::http::parse_digest_challenge(zarn_fuzz::as_text(data, size), challenge)) return 0;
  zarn::http::DigestRequest request;
  request.method = "GET";
  request.uri = "/a?b";
  request.user = "user";
  request.password = "secret";
  request.cnonce = "0a4f113b";
  request.body = "body";
  (void)zarn::http::digest_authorization(challenge, request);
  return 0;
}
