// The MD5 host-key fingerprint a user can pin: 32 hex digits of the MD5 of
// the key's wire form, compared without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace zarn::ssh {

inline constexpr size_t kMd5Length = 16;

// Lower-case hex of a 16-byte MD5 digest.
std::string md5_hex(const unsigned char* digest);

// True when `expected` is 32 hex digits naming `digest` (any case).
bool md5_fingerprint_matches(std::string_view expected, const unsigned char* digest);

}  // namespace zarn::ssh
