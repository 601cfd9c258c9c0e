// The parameters of a Digest challenge, and an answer built from them.
#include "fuzz_input.h"
#include "auth/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarn::auth::DigestChallenge challenge;
  if (!zarn::auth::parse_digest_challenge(zarn_fuzz::as_text(data, size), challenge)) return 0;
  zarn::auth::DigestRequest request;
  request.method = "GET";
  request.uri = "/a?b";
  request.user = "user";
  request.password = "secret";
  request.cnonce = "0a4f113b";
  request.body = "body";
  (void)zarn::auth::digest_authorization(challenge, request);
  return 0;
}
