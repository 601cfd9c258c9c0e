// Base64 (RFC 4648) for authentication tokens. Written here rather than
// taken from OpenSSL so that Basic authentication over plain HTTP does not
// load the TLS library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

std::string base64_encode(const void* data, size_t size);
inline std::string base64_encode(std::string_view text) { return base64_encode(text.data(), text.size()); }

// The URL-safe alphabet without padding (HTTP2-Settings, say).
std::string base64url_encode(const void* data, size_t size);

// Strict decoding: whole quads of the standard alphabet, padding only at
// the end. Returns false for anything else.
bool base64_decode(std::string_view text, std::vector<unsigned char>& out);

}  // namespace zarn
