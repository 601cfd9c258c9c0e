/*
 * Turns a 16-byte digest into hex and compares a pinned fingerprint with that text.
 */
#include "proto/ssh/host_fingerprint.h"

#include "util/strings.h"

namespace zarn::ssh {

std::string md5_hex(const unsigned char* digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kMd5Length);
  for (size_t i = 0; i < kMd5Length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xf]);
  }
  return hex;
}

bool md5_fingerprint_matches(std::string_view expected, const unsigned char* digest) {
  // The exact length keeps the loop's indexing in range and turns down colon-separated forms,
  // which have 47 characters.
  if (expected.size() != 2 * kMd5Length) return false;
  std::string actual = md5_hex(digest);
  for (size_t i = 0; i < actual.size(); ++i) {
    if (ascii_tolower(expected[i]) != actual[i]) return false;
  }
  return true;
}

}  // namespace zarn::ssh
