// What a mail server says during a SASL login: its list of mechanisms and
// the challenges each mechanism answers (base64 as on the wire).
#include "auth/sasl.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: the mechanism; first line: the server's list; then one
  // challenge per line.
  const unsigned mechanism = 1u << (data[0] % 8);
  if (mechanism == zarn::auth::kSaslGssapi) return 0;  // needs a Kerberos realm
  std::string_view rest = zarn_fuzz::as_text(data + 1, size - 1);
  (void)zarn::auth::sasl_parse_list(zarn_fuzz::take_line(rest));
  zarn::auth::SaslCredentials credentials{"user", "secret", "token", "", "mail.example.com", "imap"};
  std::string error;
  auto client = zarn::auth::make_sasl_client(mechanism, credentials, error);
  if (!client) return 0;
  (void)client->initial_response(error);
  for (int round = 0; round < 4 && !rest.empty(); ++round) {
    std::string response;
    if (client->respond_base64(zarn_fuzz::take_line(rest), response, error) != ZARNE_OK) break;
  }
  return 0;
}
