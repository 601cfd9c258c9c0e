// Date reader: one pass over the text, picking out words (weekday, month,
// zone), numbers (day, year, compact or dashed dates) and clock times, in
// whatever order they come. Anything it does not recognise rejects the text.
#include "util/dates.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "util/strings.h"

namespace zarn {

namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

struct ZoneName {
  std::string_view name;
  int minutes_east;  // offset from UTC
};

// Offsets are positive east of Greenwich and get subtracted in assemble(), so 10:00 EST (-300)
// becomes 15:00 UTC. Names match whole, ignoring case.
constexpr ZoneName kZones[] = {
    {"gmt", 0},        {"ut", 0},         {"utc", 0},        {"z", 0},
    {"wet", 0},        {"bst", 60},       {"west", 60},      {"cet", 60},
    {"met", 60},       {"mewt", 60},      {"cest", 120},     {"mest", 120},
    {"mesz", 120},     {"eet", 120},      {"eest", 180},     {"msk", 180},
    {"ast", -240},     {"adt", -180},     {"est", -300},     {"edt", -240},
    {"cst", -360},     {"cdt", -300},     {"mst", -420},     {"mdt", -360},
    {"pst", -480},     {"pdt", -420},     {"akst", -540},    {"akdt", -480},
    {"hst", -600},     {"nst", -210},     {"ndt", -150},     {"awst", 480},
    {"hkt", 480},      {"jst", 540},      {"kst", 540},      {"acst", 570},
    {"aest", 600},     {"nzst", 720},
};

// A name matches by its full spelling or its first three letters.
template <std::size_t N>
int find_name(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    // The short form is exactly three letters: "Sep" matches, "Sept" finds nothing and so rejects
    // the date.
    if (iequals(word, names[i]) || (word.size() == 3 && istarts_with(names[i], word))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table and must be 1 to 12; assemble() checks that before it calls here.
  return month == 2 && is_leap_year(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Leap years in [1, year).
int64_t leap_years_before(int year) {
  // For 1970, y is 1969 and the result 492 - 19 + 4 = 477.
  const int64_t y = year - 1;
  return y / 4 - y / 100 + y / 400;
}

// Holds the state of reading one text. The readers store each part as they meet it and set failed_
// on a contradiction, which ends the loop in read(). Checks that need several parts, such as the
// day against its month, wait for assemble().
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  std::optional<int64_t> read() {
    while (pos_ < text_.size() && !failed_) step();
    // Year, month and day are required; clock time, zone and weekday may be missing.
    if (failed_ || year_ < 0 || month_ < 0 || day_ < 0) return std::nullopt;
    return assemble();
  }

 private:
  void step() {
    const char c = text_[pos_];
    // The zone is tried first, since '-' is also a separator. In "10:00 06-Nov-94" both dashes
    // fail as a zone, pos_ goes back, and they are skipped below. A '+' that is no zone rejects
    // the text.
    if ((c == '+' || c == '-') && read_numeric_zone()) return;
    if (c == '-' && starts_negative_number()) {
      failed_ = true;  // "-5000" is no year, and no other part of a date is below zero
      return;
    }
    if (c == ' ' || c == '\t' || c == ',' || c == '-') {
      ++pos_;
    } else if (is_ascii_alpha(c)) {
      read_word();
    } else if (is_ascii_digit(c)) {
      read_number();
    } else {
      failed_ = true;
    }
  }

  // Reads up to `max` digits; returns the count read and stores the value.
  std::size_t digits(std::size_t max, int& value) {
    std::size_t count = 0;
    value = 0;
    while (pos_ < text_.size() && count < max && is_ascii_digit(text_[pos_])) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++count;
    }
    return count;
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // A '-' at pos_ that stands before digits on its own, not between the
  // parts of "06-Nov-94" or "2026-12-20".
  bool starts_negative_number() const {
    const bool digit_follows = pos_ + 1 < text_.size() && is_ascii_digit(text_[pos_ + 1]);
    // The start of the text counts as a blank, so a leading "-5" is negative too.
    const char before = pos_ == 0 ? ' ' : text_[pos_ - 1];
    return digit_follows && (before == ' ' || before == '\t' || before == ',');
  }
  bool at_digit() const { return pos_ < text_.size() && is_ascii_digit(text_[pos_]); }

  // "+hhmm", "-hhmm" or "+hh:mm" after a clock time.
  bool read_numeric_zone() {
    // Without a clock time before it, a '-' belongs to the date. A second zone is not read here
    // either.
    if (hour_ < 0 || zone_set_) return false;
    const std::size_t start = pos_;
    const int sign = text_[pos_] == '-' ? -1 : 1;
    ++pos_;
    int hours = 0;
    int minutes = 0;
    bool ok = digits(2, hours) == 2;
    if (ok && at(':')) ++pos_;
    ok = ok && digits(2, minutes) == 2 && !at_digit();
    if (!ok) {
      // Puts the sign back so that step() can take a '-' as a separator.
      pos_ = start;
      return false;
    }
    // The form is right but the value is not. Returning true keeps step() from reading the sign in
    // another way.
    if (hours > 23 || minutes > 59) {
      failed_ = true;
      return true;
    }
    zone_set_ = true;
    // "-0530" gives -(5 * 60 + 30) = -330.
    zone_minutes_ = sign * (hours * 60 + minutes);
    return true;
  }

  void read_word() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_ascii_alpha(text_[pos_])) ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    // Words are runs of letters, so the T in "20T10" and the Z in "00Z" stand alone here. The
    // index from find_name() starts at 0, the stored month at 1.
    if (int month = find_name(kMonths, word); month >= 0) {
      set_once(month_, month + 1);
    } else if (find_name(kWeekdays, word) >= 0) {
      // A second weekday rejects the text, but the name is not compared with the date.
      failed_ = failed_ || weekday_seen_;
      weekday_seen_ = true;
    } else if (iequals(word, "am") || iequals(word, "pm")) {
      apply_meridiem(iequals(word, "pm"));
    } else if (!read_zone_name(word) && !is_iso_time_marker(word)) {
      failed_ = true;
    }
  }

  // The "T" of 2026-12-20T10:00:00.
  bool is_iso_time_marker(std::string_view word) const {
    // pos_ is already past the word, so at_digit() asks whether the clock time follows directly.
    return iequals(word, "t") && have_date() && hour_ < 0 && at_digit();
  }

  bool read_zone_name(std::string_view word) {
    for (const ZoneName& zone : kZones) {
      if (iequals(word, zone.name)) {
        // A second zone fails the text but still returns true, as the word was recognised.
        failed_ = failed_ || zone_set_;
        zone_set_ = true;
        zone_minutes_ = zone.minutes_east;
        return true;
      }
    }
    return false;
  }

  void apply_meridiem(bool afternoon) {
    // An hour below 1 also covers the case of no clock time yet, where hour_ is -1.
    if (hour_ < 1 || hour_ > 12 || meridiem_seen_) {
      failed_ = true;
      return;
    }
    meridiem_seen_ = true;
    // 12 counts as 0 before the afternoon is added: 12 am is 0, 12 pm is 12 and 3 pm is 15.
    if (hour_ == 12) hour_ = 0;
    if (afternoon) hour_ += 12;
  }

  void read_number() {
    int value = 0;
    // Nine digits fit in an int and are one more than the longest form accepted, so digits()
    // cannot overflow.
    const std::size_t count = digits(9, value);
    if (at_digit()) {  // too long to be any part of a date
      failed_ = true;
    } else if (at(':')) {
      // The order of these tests matters: a colon makes the number an hour whatever its length,
      // and four digits start a dashed date only if a digit follows the dash. In "1994-Nov-06" the
      // 1994 is a plain year.
      read_clock(value, count);
    } else if (count == 4 && at('-') && pos_ + 1 < text_.size() &&
               is_ascii_digit(text_[pos_ + 1])) {
      read_dashed_date(value);
    } else if (count == 8) {
      read_compact_date(value);
    } else if (count == 4) {
      set_year(value, count);
    } else if (count <= 2) {
      read_small_number(value, count);
    } else {
      failed_ = true;
    }
  }

  // hh:mm or hh:mm:ss
  void read_clock(int hour, std::size_t count) {
    int minute = 0;
    int second = 0;
    ++pos_;  // ':'
    bool ok = count <= 2 && hour_ < 0 && digits(2, minute) == 2;
    if (ok && at(':')) {
      ++pos_;
      ok = digits(2, second) == 2;
    }
    // Second 60 is let through for leap seconds; utc_seconds() carries it over, so 23:59:60 equals
    // midnight of the next day.
    ok = ok && !at_digit() && hour <= 23 && minute <= 59 && second <= 60;
    if (!ok) {
      failed_ = true;
      return;
    }
    hour_ = hour;
    minute_ = minute;
    second_ = second;
  }

  // yyyy-mm-dd
  void read_dashed_date(int year) {
    int month = 0;
    int day = 0;
    ++pos_;  // '-'
    bool ok = digits(2, month) > 0 && at('-');
    if (ok) {
      ++pos_;
      ok = digits(2, day) > 0 && !at_digit();
    }
    // This form brings all three parts itself, so a day, month or year read earlier is a conflict.
    // Month and day may have one digit, as in "2026-1-5".
    if (!ok || have_any_date_part()) {
      failed_ = true;
      return;
    }
    set_year(year, 4);
    set_once(month_, month);
    set_once(day_, day);
  }

  // yyyymmdd
  void read_compact_date(int value) {
    if (have_any_date_part()) {
      failed_ = true;
      return;
    }
    // 20261220 splits into 2026, 202612 % 100 = 12 and 20.
    set_year(value / 10000, 4);
    set_once(month_, value / 100 % 100);
    set_once(day_, value % 100);
  }

  // One or two digits: the day when none is known yet and it fits, else a
  // two-digit year.
  void read_small_number(int value, std::size_t count) {
    // "06-Nov-94" gives day 6 and year 94, and so does "94 Nov 6", since 94 cannot be a day. In
    // "10 Nov 11" the first number wins the day.
    if (day_ < 0 && value >= 1 && value <= 31) {
      day_ = value;
    } else {
      set_year(value, count);
    }
  }

  void set_year(int value, std::size_t count) {
    if (year_ >= 0) {
      failed_ = true;
      return;
    }
    year_ = value;
    // The count of digits decides, not the value: "94" becomes 1994, while "0094" stays the year
    // 94.
    short_year_ = count <= 2;
  }

  void set_once(int& field, int value) {
    if (field >= 0) failed_ = true;
    field = value;
  }

  bool have_date() const { return year_ >= 0 && month_ >= 0 && day_ >= 0; }
  bool have_any_date_part() const { return year_ >= 0 || month_ >= 0 || day_ >= 0; }

  std::optional<int64_t> assemble() const {
    int year = year_;
    // 69 becomes 2069 and 70 becomes 1970.
    if (short_year_) year += year < 70 ? 2000 : 1900;
    if (year < 1 || year > 9999 || month_ < 1 || month_ > 12) return std::nullopt;
    // The day can be checked only now, because month and year may come after it in the text.
    if (day_ < 1 || day_ > days_in_month(year, month_)) return std::nullopt;
    const int hour = hour_ < 0 ? 0 : hour_;
    const int64_t local = utc_seconds(year, month_, day_, hour, minute_, second_);
    return local - static_cast<int64_t>(zone_minutes_) * 60;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  // -1 marks a part not seen yet. Zero cannot serve, since a month of 00 can be read and must
  // count as set until assemble() refuses it.
  int year_ = -1;
  bool short_year_ = false;
  int month_ = -1;
  int day_ = -1;
  int hour_ = -1;
  int minute_ = 0;
  int second_ = 0;
  bool meridiem_seen_ = false;
  bool weekday_seen_ = false;
  bool zone_set_ = false;
  int zone_minutes_ = 0;
};

}  // namespace

int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
  // Whole years first, then months, then days: 2000-03-01 gives 365 * 30 + 484 - 477 = 10957, plus
  // 31 and 29, so 11017 days. Years before 1970 come out negative. Ranges are not checked here,
  // and the month must be valid.
  int64_t days = int64_t{365} * (year - 1970) + leap_years_before(year) - leap_years_before(1970);
  for (int m = 1; m < month; ++m) days += days_in_month(year, m);
  days += day - 1;
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

std::optional<int64_t> parse_date(std::string_view text) { return DateReader(text).read(); }

std::string http_date(long long seconds) {
  // Fixed English names keep the text independent of the locale. This table starts at Sunday to
  // match tm_wday, unlike kWeekdays. Zero seconds gives "Thu, 01 Jan 1970 00:00:00 GMT".
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t when = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&when, &parts);
  char text[40];
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
           parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
           parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace zarn
