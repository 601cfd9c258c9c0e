/*
 * Checks the transfer meter from its smallest parts upward. Sizes and times are formatted into
 * cells of fixed width, a status line is built from transfer counts and elapsed seconds, and that
 * line is then cut to a terminal's width. The last test drives whole meters into a memory stream
 * to see when they write anything.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/progress.h"

namespace {

TEST(MeterFormat, SizesFitFiveColumns) {
  // From 100000 on a unit replaces plain digits, and the kilobyte cell rounds down: 100000 / 1024
  // is 97.66 and shows as 97k. One decimal is kept for 9.9M and 10.0M, but 100M drops it.
  const std::pair<zarn_off_t, const char*> cases[] = {
      {0, "    0"},
      {99999, "99999"},
      {100000, "  97k"},
      {1048576, "1024k"},
      {10LL * 1024 * 1024, "10.0M"},
      {(9LL * 1024 + 922) * 1024, " 9.9M"},
      {100LL * 1024 * 1024, " 100M"},
      {100LL * 1024 * 1024 * 1024, " 100G"},
      {-5, "    0"},
  };
  for (const auto& [bytes, text] : cases) {
    std::string shown = zarn::meter_size(bytes);
    EXPECT_EQ(shown, text) << bytes;
    EXPECT_EQ(shown.size(), 5u) << bytes;
  }
}

TEST(MeterFormat, TimesFitEightColumns) {
  EXPECT_EQ(zarn::meter_time(-1), "--:--:--");
  EXPECT_EQ(zarn::meter_time(0), " 0:00:00");
  EXPECT_EQ(zarn::meter_time(3723.9), " 1:02:03");
  EXPECT_EQ(zarn::meter_time(99 * 3600.0 + 59 * 60 + 59), "99:59:59");
  EXPECT_EQ(zarn::meter_time(5 * 86400.0 + 5 * 3600), "  5d 05h");
}

TEST(Meter, LineFitsTheTerminalAndShowsProgress) {
  zarn::ProgressMeter meter(stderr);
  std::string line = meter.format_line({1000, 500, -1, 0, 2.0});
  EXPECT_LE(line.size(), 79u);
  EXPECT_EQ(line.substr(0, 20), " 50  1000   50   500");
  // 250 bytes/s average: 2 more seconds to go.
  EXPECT_NE(line.find(" 0:00:04  0:00:02  0:00:02"), std::string::npos) << line;
}

// The line is 31 characters long and one column stays free. So 31 columns leave room for 30, and
// dropping the last field gives 25; 14 columns leave 13, so padding adds four spaces to the nine
// characters kept.
TEST(Meter, NarrowTerminalsCutWholeFields) {
  const std::string line = " 50  1000   50   500    0     0";
  struct Case {
    int columns;
    bool pad;
    std::string shown;
  };
  const Case cases[] = {
      {0, false, line},                  // not a terminal: no limit
      {80, false, line},                 // fits
      {int(line.size()) + 1, false, line},  // fits with the last column free
      {int(line.size()), false, " 50  1000   50   500    0"},
      {14, false, " 50  1000"},          // "50" of the next field is dropped whole
      {14, true, " 50  1000    "},       // padded to cover a longer earlier line
      {4, false, " 50"},
      {3, false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zarn::fit_to_width(line, c.columns, c.pad), c.shown) << c.columns;
}

TEST(Meter, StaysSilentWithoutAnyTransfer) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  {
    zarn::ProgressMeter meter(out);
    meter.update({-1, 0, -1, 0, 0.1});
    meter.finish({-1, 0, -1, 0, 0.2});
  }
  // The stream's text and size are only up to date after a flush or close, so both are read after
  // fclose.
  fclose(out);
  EXPECT_EQ(size, 0u);
  free(text);

  out = open_memstream(&text, &size);
  {
    zarn::ProgressMeter meter(out);
    meter.finish({10, 10, -1, 0, 0.2});
  }
  fclose(out);
  std::string shown(text, size);
  free(text);
  EXPECT_NE(shown.find("% Total"), std::string::npos);
  EXPECT_EQ(shown.back(), '\n');
}

}  // namespace
