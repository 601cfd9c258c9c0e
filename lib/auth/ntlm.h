// NTLM authentication with NTLMv2 responses: the three messages of the
// handshake (negotiate, challenge, authenticate) and the hashes behind them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::auth {

using Bytes = std::vector<uint8_t>;

struct NtlmChallenge {
  uint32_t flags = 0;
  uint8_t server_challenge[8] = {};
  Bytes target_info;          // AV pairs, echoed inside the NTLMv2 response
  std::optional<uint64_t> timestamp;  // MsvAvTimestamp when the server sent one
};

// The base64 type-1 message for "Authorization: NTLM ...".
std::string ntlm_negotiate_message();

// Decodes the base64 type-2 message from "WWW-Authenticate: NTLM ...".
bool ntlm_parse_challenge(std::string_view base64, NtlmChallenge& out);

// The base64 type-3 message. `user` may be "DOMAIN\\user". `client_challenge`
// and `timestamp` are random and the current time unless given (tests).
std::string ntlm_authenticate_message(const NtlmChallenge& challenge, std::string_view user,
                                      std::string_view password,
                                      const uint8_t* client_challenge = nullptr,
                                      std::optional<uint64_t> timestamp = std::nullopt);

// The building blocks, exposed for the published test vectors.
Bytes ntlm_md4(const Bytes& data);
Bytes ntlm_hmac_md5(const Bytes& key, const Bytes& data);
Bytes ntlm_utf16le(std::string_view text);
Bytes ntowf_v2(std::string_view password, std::string_view user, std::string_view domain);
// NTLMv2 NT response (NTProofStr followed by the blob) and LMv2 response.
Bytes ntlmv2_response(const Bytes& response_key, const uint8_t server_challenge[8],
                      const uint8_t client_challenge[8], uint64_t timestamp,
                      const Bytes& target_info);
Bytes lmv2_response(const Bytes& response_key, const uint8_t server_challenge[8],
                    const uint8_t client_challenge[8]);

}  // namespace zarn::auth
