#include "transfer/progressbar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/utils.h"

namespace zarntool {

namespace {

constexpr int kDefaultWidth = 79;
constexpr int kPercentColumns = 7;   // the blank and " 99.9%"
constexpr int kMaxHashes = 256;
constexpr long kRedrawIntervalMs = 100;

// COLUMNS when it is set, else the width of the terminal the bar is drawn
// on, one column short so the line never touches the right margin.
int terminal_width(FILE* output) {
  char* columns = zarn_getenv("COLUMNS");
  if (columns) {
    int width = kDefaultWidth;
    char* end = nullptr;
    long value = strtol(columns, &end, 10);
    if (end != columns && *end == '\0' && value > 0 && value <= INT32_MAX) width = static_cast<int>(value);
    zarn_free(columns);
    return width;
  }
  winsize size{};
  if (output && ioctl(fileno(output), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col - 1;
  return kDefaultWidth;
}

void draw_known_total(ProgressBar& bar, int64_t total, int64_t point) {
  double fraction = static_cast<double>(point) / static_cast<double>(total);
  double percent = fraction * 100.0;
  int bar_width = bar.line_width - kPercentColumns;
  double wanted = bar_width * fraction;
  int hashes = wanted < 0 ? 0 : wanted > kMaxHashes ? kMaxHashes : static_cast<int>(wanted);
  std::string run(static_cast<size_t>(hashes), '#');
  char format[40];
  snprintf(format, sizeof(format), "\r%%-%ds %%5.1f%%%%", bar_width);
  fprintf(bar.output, format, run.c_str(), percent);
}

}  // namespace

void progressbarinit(ProgressBar& bar, const TransferSettings& settings) {
  bar = ProgressBar{};
  if (settings.continue_at_given) bar.start_offset = settings.continue_at;
  bar.output = settings.global ? settings.global->errors : stderr;
  bar.line_width = terminal_width(bar.output);
}

void progressbar_update(ProgressBar& bar, int64_t total, int64_t point, timeval now) {
  if (bar.update_count && tool_tvdiff(now, bar.last_update_time) < kRedrawIntervalMs && point < total)
    return;
  // Without an announced size the bar grows by blocks; the clamp below
  // only guards against transfers that outrun their announced size.
  bool size_unknown = total < 1;
  if (point > total) total = point;
  ++bar.update_count;
  if (size_unknown) {
    int64_t blocks = point / 1024 - bar.last_point / 1024;
    for (int64_t i = 0; i < blocks; ++i) fputc('#', bar.output);
  } else if (point != bar.last_point) {
    draw_known_total(bar, total, point);
  }
  fflush(bar.output);
  bar.last_point = point;
  bar.last_update_time = now;
}

int tool_progress_cb(void* user, zarn_off_t dltotal, zarn_off_t dlnow, zarn_off_t ultotal,
                     zarn_off_t ulnow) {
  auto* bar = static_cast<ProgressBar*>(user);
  int64_t total = dltotal + ultotal + bar->start_offset;
  int64_t point = dlnow + ulnow + bar->start_offset;
  progressbar_update(*bar, total, point, tool_tvnow());
  return 0;
}

}  // namespace zarntool
