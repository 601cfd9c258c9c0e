// The NTLM type-2 message and the type-3 answer built from it. The input is
// the decoded message: it is base64-encoded here, as it would stand after
// "WWW-Authenticate: NTLM ", so that mutations hit the binary layout.
#include "fuzz_input.h"
#include "auth/ntlm.h"
#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarn::auth::NtlmChallenge challenge;
  if (!zarn::auth::ntlm_parse_challenge(zarn::base64_encode(data, size), challenge)) return 0;
  const uint8_t client_challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  (void)zarn::auth::ntlm_authenticate_message(challenge, "DOMAIN\\user", "secret",
                                              client_challenge, 0x01d0000000000000ULL);
  return 0;
}
