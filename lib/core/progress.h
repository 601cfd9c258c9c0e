// The library's own statistics meter: a two-line header, then one line per
// second on the error stream, and a final line when the transfer ends.
#pragma once

#include <zarn/zarn.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

namespace zarn {

struct ProgressSnapshot {
  zarn_off_t dl_total = -1;   // -1: unknown
  zarn_off_t dl_now = 0;
  zarn_off_t ul_total = -1;
  zarn_off_t ul_now = 0;
  double elapsed = 0;         // seconds since the transfer began
};

class ProgressMeter {
 public:
  explicit ProgressMeter(FILE* out) : out_(out) { samples_.push_back({0, 0}); }

  // Draws a line if a second has passed since the last one.
  void update(const ProgressSnapshot& now);
  // Draws the closing line (ending in a newline) when anything was shown or
  // there is something to show.
  void finish(const ProgressSnapshot& now);

  // The text of one meter line without its line ending; for tests.
  std::string format_line(const ProgressSnapshot& now);

 private:
  void draw(const ProgressSnapshot& now, bool final);
  int columns();
  double current_speed(const ProgressSnapshot& now);

  FILE* out_;
  bool header_shown_ = false;
  int columns_ = -1;             // -1: not asked yet; 0: no limit
  double last_draw_ = -1;
  struct Sample {
    double at;
    zarn_off_t bytes;
  };
  std::deque<Sample> samples_;   // recent points for the current speed
};

// Five-column sizes ("  999", "1024k", " 9.9M", " 100G") and eight-column
// times ("01:02:03", "--:--:--" when unknown); exposed for tests.
std::string meter_size(zarn_off_t bytes);
std::string meter_time(double seconds);
// A meter line cut for a terminal `columns` wide (0: no limit): it ends
// before the last column and never in the middle of a field; `pad` fills a
// cut line with blanks up to that column.
std::string fit_to_width(const std::string& line, int columns, bool pad = false);
// COLUMNS when set to a positive number, else the width of the terminal
// behind `out`, else 0.
int terminal_columns(FILE* out);

}  // namespace zarn
