/*
 * Compares the progress bar's output byte for byte by sending it to a captured stream. Most tests
 * pass made-up times to the update function, so the throttling doesn't depend on the real clock.
 * The fixture builds each bar from the COLUMNS variable and an optional resume offset.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_driver_fixture.h"
#include "transfer/progressbar.h"

using namespace zarntool;
using driver_test::CapturedStream;
using driver_test::Records;

namespace {

// Splits milliseconds into seconds and microseconds: 1050 becomes 1 s and 50000 us.
timeval at_ms(long ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

// The field is the width kept for hashes, and hashes must not exceed it. The percentage comes
// already padded to six characters.
std::string bar_line(int hashes, int field, const char* percent) {
  return "\r" + std::string(hashes, '#') + std::string(field - hashes, ' ') + " " + percent;
}

class ProgressBarTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a width left behind would reach later tests.
  void TearDown() override { unsetenv("COLUMNS"); }
  ProgressBar init(const char* columns, zarn_off_t resume = -1) {
    if (columns)
      setenv("COLUMNS", columns, 1);
    else
      unsetenv("COLUMNS");
    Records records;
    if (resume >= 0) {
      records.settings().continue_at_given = 1;
      records.settings().continue_at = resume;
    }
    ProgressBar bar;
    progressbarinit(bar, records.settings());
    // Set after the initialisation, so that call can't replace the captured stream.
    bar.output = out_.get();
    return bar;
  }
  CapturedStream out_;
};

}  // namespace

TEST_F(ProgressBarTest, WidthComesFromColumnsWhenItIsAPositiveNumber) {
  struct Case {
    const char* columns;
    int width;
  };
  const Case cases[] = {{nullptr, 79}, {"abc", 79}, {"80x", 79}, {"0", 79},
                        {"-5", 79},    {"120", 120}, {"7", 7}};
  for (const Case& c : cases) EXPECT_EQ(init(c.columns).line_width, c.width) << c.columns;
}

TEST_F(ProgressBarTest, DrawsHashesAndPercentage) {
  ProgressBar bar = init(nullptr);
  // The default width of 79 less 7 for the blank and percentage leaves 72 columns, and half of
  // them is 36.
  progressbar_update(bar, 1000, 500, at_ms(1000));
  EXPECT_EQ(out_.text(), bar_line(36, 72, " 50.0%"));
}

TEST_F(ProgressBarTest, CutsTheRunAt256ButPadsTheField) {
  ProgressBar bar = init("300");
  // The field is 300 - 7 = 293 wide. The hashes stop at 256 and 37 blanks keep the percentage in
  // its place.
  progressbar_update(bar, 100, 100, at_ms(1000));
  EXPECT_EQ(out_.text(), bar_line(256, 293, "100.0%"));
}

TEST_F(ProgressBarTest, NarrowTerminalsShowOnlyThePercentage) {
  ProgressBar bar = init("5");
  progressbar_update(bar, 100, 100, at_ms(1000));
  EXPECT_EQ(out_.text(), "\r   100.0%");
}

TEST_F(ProgressBarTest, ThrottlesToTenDrawingsASecondExceptTheLast) {
  ProgressBar bar = init(nullptr);
  progressbar_update(bar, 1000, 100, at_ms(1000));
  progressbar_update(bar, 1000, 200, at_ms(1050));   // too soon: skipped entirely
  // A throttled call changes neither the count nor the last point.
  EXPECT_EQ(bar.update_count, 1);
  EXPECT_EQ(bar.last_point, 100);
  progressbar_update(bar, 1000, 1000, at_ms(1060));  // complete: drawn at once
  EXPECT_EQ(bar.update_count, 2);
  EXPECT_EQ(out_.text(), bar_line(7, 72, " 10.0%") + bar_line(72, 72, "100.0%"));
}

TEST_F(ProgressBarTest, UnknownTotalGrowsOneHashPerKibibyte) {
  ProgressBar bar = init(nullptr);
  // A total of 0 means unknown. 1000, 3000 and 3050 bytes hold 0, 2 and 2 whole kibibytes, so only
  // the second call adds hashes.
  progressbar_update(bar, 0, 1000, at_ms(0));
  progressbar_update(bar, 0, 3000, at_ms(200));
  progressbar_update(bar, 0, 3050, at_ms(400));
  EXPECT_EQ(out_.text(), "##");
}

TEST_F(ProgressBarTest, ResumeOffsetCountsAsDone) {
  ProgressBar bar = init(nullptr, 500);
  EXPECT_EQ(bar.start_offset, 500);
  bar.output = out_.get();
  // The 500 bytes already there count on both sides: 500 of 1000 is 50%.
  tool_progress_cb(&bar, 500, 0, 0, 0);
  EXPECT_EQ(out_.text(), bar_line(36, 72, " 50.0%"));
}

TEST_F(ProgressBarTest, UnmovedPointDrawsNothing) {
  ProgressBar bar = init(nullptr);
  progressbar_update(bar, 1000, 0, at_ms(0));
  EXPECT_EQ(out_.text(), "");
  // Unlike a throttled call, this one is counted although it draws nothing.
  EXPECT_EQ(bar.update_count, 1);
}
