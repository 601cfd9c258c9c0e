// Reading dates as servers send them (HTTP headers, cookie expiry) and as
// people type them. Pure text-to-number, no locale and no local time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn {

// Seconds since 1970-01-01 00:00:00 UTC for `text`, or nothing when the
// text is not a date this reader knows. A date without a zone is UTC and a
// date without a time is midnight.
std::optional<int64_t> parse_date(std::string_view text);

// Seconds since the epoch of a UTC calendar time; the fields must be valid
// (month 1-12, day within the month).
int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second);

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970 (the form HTTP
// fields and FILE's header lines use).
std::string http_date(long long seconds);

}  // namespace zarn
