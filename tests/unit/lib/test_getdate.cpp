/*
 * Checks the date parser against fixed UTC timestamps, covering the HTTP date forms, looser typed
 * forms, time zones and malformed input. Most cases are tables of text and expected seconds that
 * go through the public zarn_getdate, whose failure value is -1. The last test calls the internal
 * parser and the calendar conversion directly and compares them with the same constants.
 */
#include <gtest/gtest.h>
#include <zarn/zarn.h>

#include "util/dates.h"

namespace {

constexpr time_t k1994 = 784111777;           // 1994-11-06 08:49:37 UTC
constexpr time_t kDec20 = 1797724800;         // 2026-12-20 00:00:00 UTC
constexpr time_t kDec20Ten = kDec20 + 36000;  // 10:00:00 that day

struct DateCase {
  const char *text;
  time_t expected;
};

TEST(GetDate, ReadsServerAndTypedForms) {
  // A date without a time means midnight UTC, and month and zone names match in any case.
  // Two-digit years from 70 belong to the 1900s and lower ones to the 2000s: "70" gives 1970 and
  // so 0, while "69" gives 2069. 12 AM is hour 0, and 10 PM is 22:00.
  const DateCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"sun, 06 NOV 1994 08:49:37 gmt", k1994},
      {"20 Dec 2026", kDec20},
      {"2026-12-20", kDec20},
      {"2026-12-20 10:00:00", kDec20Ten},
      {"2026-12-20T10:00:00Z", kDec20Ten},
      {"20261220", kDec20},
      {"Dec 20 2026 10:00", kDec20Ten},
      {"10:00:00 20 Dec 2026", kDec20Ten},
      {"December 20, 2026", kDec20},
      {"20 Dec 26", kDec20},
      {"1 Jan 70", 0},
      {"1 Jan 69", 3124224000},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Dec 20 2026 10:00 PM", kDec20Ten + 12 * 3600},
      {"Dec 20 2026 12:00 AM", kDec20},
  };
  for (const DateCase &c : cases) {
    EXPECT_EQ(zarn_getdate(c.text, nullptr), c.expected) << c.text;
  }
}

TEST(GetDate, AppliesZones) {
  // A zone behind UTC adds to the result: 10:00 EST is 15:00 UTC, hence plus five hours. A zone
  // ahead subtracts, so +0130 takes off 90 minutes.
  const DateCase cases[] = {
      {"20 Dec 2026 10:00:00 UTC", kDec20Ten},
      {"20 Dec 2026 10:00:00 UT", kDec20Ten},
      {"20 Dec 2026 10:00:00 Z", kDec20Ten},
      {"20 Dec 2026 10:00:00 EST", kDec20Ten + 5 * 3600},
      {"20 Dec 2026 10:00:00 EDT", kDec20Ten + 4 * 3600},
      {"20 Dec 2026 10:00:00 CST", kDec20Ten + 6 * 3600},
      {"20 Dec 2026 10:00:00 MDT", kDec20Ten + 6 * 3600},
      {"20 Dec 2026 10:00:00 PST", kDec20Ten + 8 * 3600},
      {"20 Dec 2026 10:00:00 PDT", kDec20Ten + 7 * 3600},
      {"20 Dec 2026 10:00:00 CET", kDec20Ten - 3600},
      {"20 Dec 2026 10:00:00 CEST", kDec20Ten - 2 * 3600},
      {"20 Dec 2026 10:00:00 +0130", kDec20Ten - 90 * 60},
      {"20 Dec 2026 10:00:00 -0800", kDec20Ten + 8 * 3600},
      {"2026-12-20 10:00:00-05:00", kDec20Ten + 5 * 3600},
      {"2026-12-20T10:00:00+01:00", kDec20Ten - 3600},
  };
  for (const DateCase &c : cases) {
    EXPECT_EQ(zarn_getdate(c.text, nullptr), c.expected) << c.text;
  }
}

TEST(GetDate, RejectsWhatItCannotRead) {
  // The list covers impossible dates and times, missing parts, a second month, year, time or zone,
  // unknown words, an offset beyond a day and stray characters. A part that cannot be used fails
  // the whole text instead of being skipped.
  const char *bad[] = {
      "",
      "garbage",
      "yesterday at noon",
      "32 Dec 2026",
      "29 Feb 2025",
      "20 Foo 2026",
      "2026-13-01",
      "20261301",
      "20 Dec 2026 24:00:00",
      "20 Dec 2026 10:60:00",
      "20 Dec 2026 10:00:61",
      "Dec 2026",
      "20 Dec",
      "20 Dec 2026 10:00:00 XYZ",
      "20 Dec 2026 10:00:00 GMT GMT",
      "20 Dec Dec 2026",
      "20 Dec 2026 2027",
      "20 Dec 2026 10:00:00 +2500",
      "20 Dec 2026 10:00 20:00",
      "20 Dec 12345",
      "20 Dec 2026 @",
      "Sun, 06 Nov -5000 08:49:37 GMT",  // a negative year must not read as 5000
      "-5000-11-06",
  };
  for (const char *text : bad) {
    EXPECT_EQ(zarn_getdate(text, nullptr), -1) << text;
  }
  EXPECT_EQ(zarn_getdate(nullptr, nullptr), -1);
}

TEST(GetDate, InternalParserAgreesAndNowIsOptional) {
  const time_t now = 1000;
  // Passing a current time gives the same result as passing null, since the text already fixes the
  // date.
  EXPECT_EQ(zarn_getdate("Sun, 06 Nov 1994 08:49:37 GMT", &now), k1994);
  EXPECT_EQ(zarn::parse_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  // The internal parser reports failure as an empty optional, so no time value has to be set aside
  // for it.
  EXPECT_EQ(zarn::parse_date("not a date"), std::nullopt);
  EXPECT_EQ(zarn::utc_seconds(2026, 12, 20, 10, 0, 0), kDec20Ten);
}

}  // namespace
