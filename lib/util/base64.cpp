/*
 * Encodes bytes as base64 in two alphabets and decodes the standard one. Both directions work on
 * groups of 24 bits, three bytes against four characters. Decoding looks characters up in a table
 * built from the encoder's own alphabet, so the two cannot drift apart.
 */
#include "util/base64.h"

#include <array>

namespace zarn {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each alphabet character, -1 for every other byte.
constexpr std::array<signed char, 256> make_values() {
  std::array<signed char, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return values;
}
constexpr std::array<signed char, 256> kValues = make_values();

}  // namespace

namespace {

// Both alphabets share the encoder; base64url (RFC 4648 section 5) has no
// padding in the forms HTTP uses.
std::string encode_with(const char* alphabet, bool pad, const void* data, size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(4 * ((size + 2) / 3));
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += alphabet[group & 63];
  }
  if (size - i == 1) {
    // One byte left fills two characters, the second padded with zero bits: 0x4D splits into 19
    // and 16, "TQ", then "==" if padded.
    unsigned group = in[i] << 16;
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    if (pad) out += "==";
  } else if (size - i == 2) {
    unsigned group = (in[i] << 16) | (in[i + 1] << 8);
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string base64_encode(const void* data, size_t size) {
  return encode_with(kAlphabet, true, data, size);
}

std::string base64url_encode(const void* data, size_t size) {
  return encode_with(kUrlAlphabet, false, data, size);
}

bool base64_decode(std::string_view text, std::vector<unsigned char>& out) {
  // Empty text counts as a failure and leaves out untouched; a bad character found later leaves it
  // partly filled.
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  out.clear();
  out.reserve(text.size() / 4 * 3);
  unsigned group = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the one or two '=' counted at the end pass as zero bits. Any other '=' has the value -1
    // and is refused.
    bool pad = i >= text.size() - padding;
    int value = pad ? 0 : kValues[static_cast<unsigned char>(text[i])];
    if (value < 0) return false;
    group = (group << 6) | static_cast<unsigned>(value);
    if (i % 4 == 3) {
      out.push_back(static_cast<unsigned char>(group >> 16));
      out.push_back(static_cast<unsigned char>(group >> 8));
      out.push_back(static_cast<unsigned char>(group));
      group = 0;
    }
  }
  // Drops the bytes that came from padding: "TQ==" decodes to 4D 00 00 and keeps one.
  out.resize(out.size() - padding);
  return true;
}

}  // namespace zarn
