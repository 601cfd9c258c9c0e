// The date of a cookie's Expires attribute, read the forgiving way RFC 6265
// (section 5.1.1) prescribes: the text is cut into tokens at its delimiters,
// the first token of each kind (time, day, month, year) wins, anything else
// is skipped. Servers send dates in many shapes ("GMT-0500 (EST)",
// one-digit hours), and a deletion they mean must not be lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn::cookie {

// Seconds since 1970 (UTC), or nothing when the text holds no valid date.
std::optional<int64_t> parse_cookie_date(std::string_view text);

}  // namespace zarn::cookie
