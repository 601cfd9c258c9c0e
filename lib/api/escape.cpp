// Percent-encoding of URL components and its inverse.
#include <zarn/zarn.h>

#include <cstdlib>
#include <cstring>

#include "util/strings.h"

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The byte count a call describes: 0 means "up to the NUL"; negative is refused.
bool input_length(const char *text, int length, size_t &out) {
  if (!text || length < 0) return false;
  out = length == 0 ? std::strlen(text) : static_cast<size_t>(length);
  return true;
}

}  // namespace

extern "C" {

ZARN_EXTERN char *zarn_easy_escape(ZARN * /*handle*/, const char *text, int length) {
  size_t in_len = 0;
  if (!input_length(text, length, in_len)) return nullptr;
  // Worst case every byte becomes three.
  auto *out = static_cast<char *>(std::malloc(in_len * 3 + 1));
  if (!out) return nullptr;
  static constexpr char digits[] = "0123456789ABCDEF";
  size_t pos = 0;
  for (size_t i = 0; i < in_len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (is_unreserved(c)) {
      out[pos++] = static_cast<char>(c);
    } else {
      out[pos++] = '%';
      out[pos++] = digits[c >> 4];
      out[pos++] = digits[c & 0x0f];
    }
  }
  out[pos] = '\0';
  return out;
}

ZARN_EXTERN char *zarn_easy_unescape(ZARN * /*handle*/, const char *text, int length,
                                     int *outlength) {
  size_t in_len = 0;
  if (!input_length(text, length, in_len)) return nullptr;
  auto *out = static_cast<char *>(std::malloc(in_len + 1));
  if (!out) return nullptr;
  size_t pos = 0;
  for (size_t i = 0; i < in_len; ++i) {
    int high = -1;
    int low = -1;
    if (text[i] == '%' && i + 2 < in_len) {
      high = zarn::hex_digit_value(text[i + 1]);
      low = zarn::hex_digit_value(text[i + 2]);
    }
    if (high >= 0 && low >= 0) {
      out[pos++] = static_cast<char>((high << 4) | low);
      i += 2;
    } else {
      // A '%' without two hex digits after it stays as written.
      out[pos++] = text[i];
    }
  }
  out[pos] = '\0';
  if (outlength) *outlength = static_cast<int>(pos);
  return out;
}

}  // extern "C"
