/*
 * Turns date text into UTC seconds in one pass: parse_cookie_date cuts out a token, offers it to
 * the time, day, month and year readers in that order, and stores what the first match yields.
 * Ranges are checked only after the last token, so one out-of-range field fails the whole date.
 */
#include "cookie/cookie_date.h"

#include <array>

#include "util/dates.h"
#include "util/strings.h"

namespace zarn::cookie {

namespace {

// The colon (0x3a) is left out, so 08:49:37 stays one token. Control bytes other than tab count as
// token text.
bool is_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) ||
         (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1 to `most` digits at `at`, and then the token ends or a non-digit
// follows. Moves `at` past the digits.
bool read_digits(std::string_view token, size_t& at, size_t least, size_t most, int& value) {
  size_t start = at;
  value = 0;
  while (at < token.size() && is_digit(token[at]) && at - start < most)
    value = value * 10 + (token[at++] - '0');
  if (at - start < least) return false;
  // With a limit of 2, 1994 stops after 19 and fails on the next digit, so a four-digit year is
  // not taken as a day.
  return at == token.size() || !is_digit(token[at]);
}

// time-field ":" time-field ":" time-field, each 1 or 2 digits, then anything.
bool read_time(std::string_view token, int& hour, int& minute, int& second) {
  size_t at = 0;
  if (!read_digits(token, at, 1, 2, hour) || at >= token.size() || token[at++] != ':') return false;
  if (!read_digits(token, at, 1, 2, minute) || at >= token.size() || token[at++] != ':')
    return false;
  return read_digits(token, at, 1, 2, second);
}

// `least` to `most` digits at the start, then nothing or a non-digit.
bool read_number(std::string_view token, size_t least, size_t most, int& value) {
  size_t at = 0;
  return read_digits(token, at, least, most, value);
}

bool read_month(std::string_view token, int& month) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return false;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (iequals(token.substr(0, 3), kMonths[i])) {
      month = static_cast<int>(i) + 1;
      return true;
    }
  }
  return false;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<int64_t> parse_cookie_date(std::string_view text) {
  bool have_time = false, have_day = false, have_month = false, have_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_delimiter(static_cast<unsigned char>(text[at]))) ++at;
    size_t end = at;
    while (end < text.size() && !is_delimiter(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view token = text.substr(at, end - at);
    at = end;
    if (token.empty()) continue;
    // Scratch values, since a failed reader can leave partial results: read_time on 12 sets h
    // before it misses the colon.
    int h = 0, m = 0, s = 0, n = 0;
    // The order settles two-digit numbers: in 06 Nov 94 the day takes 06, so 94 falls through to
    // the year.
    if (!have_time && read_time(token, h, m, s)) {
      have_time = true, hour = h, minute = m, second = s;
    } else if (!have_day && read_number(token, 1, 2, n)) {
      have_day = true, day = n;
    } else if (!have_month && read_month(token, n)) {
      have_month = true, month = n;
    } else if (!have_year && read_number(token, 2, 4, n)) {
      have_year = true, year = n;
    }
  }
  // 94 becomes 1994 and 37 becomes 2037; a three-digit year stays as it is and fails the 1601
  // floor below.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (!have_time || !have_day || !have_month || !have_year) return std::nullopt;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  // By now have_month guarantees a month of 1 to 12, which the table index needs. 29 Feb 2023 is
  // refused here.
  if (day > days_in_month(year, month)) return std::nullopt;
  return utc_seconds(year, month, day, hour, minute, second);
}

}  // namespace zarn::cookie
