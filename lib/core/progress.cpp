/*
 * Draws a transfer meter that rewrites its own line. Snapshots enter through update, which limits
 * how often it draws, or finish, which ends the line. Both go to draw, which prints the headings
 * once, has format_line build the text and fit_to_width trim it to the terminal. Speed samples,
 * the cached width and the last drawing time carry over between calls.
 */
#include "core/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cinttypes>
#include <cmath>
#include <cstdlib>

namespace zarn {

namespace {

constexpr const char* kHeader =
    "  % Total    % Received % Xferd  Average Speed   Time    Time     Time  Current\n"
    "                                 Dload  Upload   Total   Spent    Left  Speed\n";

// Speeds are averaged over this window for the "Current" column.
constexpr double kSpeedWindow = 5.0;

// An unknown or empty whole gives 0. The division rounds down, so 1 of 3 is 33 and 100 appears
// only when everything has arrived.
int percent(zarn_off_t part, zarn_off_t whole) {
  if (whole <= 0) return 0;
  if (part >= whole) return 100;
  return static_cast<int>(static_cast<double>(part) * 100.0 / static_cast<double>(whole));
}

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
  // Text beyond 63 characters is cut, which is why format_line joins two calls to build its longer
  // line.
  char buffer[64];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace

// Every result is five characters wide, keeping the columns aligned. Units change when the digits
// run out: 99999 is printed as is, 100000 becomes "97k" with padding, and 10240000 becomes "9.7M".
std::string meter_size(zarn_off_t bytes) {
  if (bytes < 0) bytes = 0;
  constexpr int64_t k = 1024;
  const int64_t m = k * k;
  const int64_t g = m * k;
  const int64_t t = g * k;
  if (bytes < 100000) return printed("%5" PRId64, bytes);
  if (bytes < 10000 * k) return printed("%4" PRId64 "k", bytes / k);
  if (bytes < 100 * m) return printed("%2" PRId64 ".%" PRId64 "M", bytes / m, (bytes % m) * 10 / m);
  if (bytes < 10000 * m) return printed("%4" PRId64 "M", bytes / m);
  if (bytes < 100 * g) return printed("%2" PRId64 ".%" PRId64 "G", bytes / g, (bytes % g) * 10 / g);
  if (bytes < 10000 * g) return printed("%4" PRId64 "G", bytes / g);
  if (bytes < 10000 * t) return printed("%4" PRId64 "T", bytes / t);
  return printed("%4" PRId64 "P", bytes / (t * k));
}

// Every result is eight characters wide. Negative and non-finite values print as dashes, which
// format_line uses by passing -1 for an unknown time.
std::string meter_time(double seconds) {
  if (!(seconds >= 0) || !std::isfinite(seconds)) return "--:--:--";
  auto whole = static_cast<int64_t>(seconds);
  int64_t hours = whole / 3600;
  if (hours <= 99) {
    return printed("%2" PRId64 ":%02" PRId64 ":%02" PRId64, hours, (whole / 60) % 60, whole % 60);
  }
  // From 100 hours on, days take over: 360000 seconds is 4 days and 4 hours, shown as "4d 04h".
  int64_t days = whole / 86400;
  if (days <= 999) return printed("%3" PRId64 "d %02" PRId64 "h", days, hours % 24);
  return printed("%7" PRId64 "d", std::min<int64_t>(days, 9999999));
}

// Keeps one column free, so the cursor does not wrap. With 6 columns, "12 345 678" would be cut
// inside 345 and becomes "12". A width of 0 means unknown and leaves the line whole.
std::string fit_to_width(const std::string& line, int columns, bool pad) {
  if (columns <= 0 || line.size() < static_cast<size_t>(columns)) return line;
  size_t cut = static_cast<size_t>(columns - 1);
  // A field cut in two would show a wrong number: drop it whole.
  if (line[cut] != ' ')
    while (cut > 0 && line[cut - 1] != ' ') --cut;
  while (cut > 0 && line[cut - 1] == ' ') --cut;
  std::string fitted = line.substr(0, cut);
  // Lines redrawn in place must cover what the previous one left.
  if (pad) fitted.resize(static_cast<size_t>(columns - 1), ' ');
  return fitted;
}

int terminal_columns(FILE* out) {
  if (const char* text = getenv("COLUMNS")) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    // The whole variable must be a number in range; "80x" is ignored and the terminal is asked
    // instead.
    if (end != text && *end == '\0' && value > 0 && value < 100000) return static_cast<int>(value);
  }
  winsize size{};
  if (out && ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 0;
}

int ProgressMeter::columns() {
  // A negative value means not asked yet. The answer is kept, even 0, so later resizing goes
  // unnoticed.
  if (columns_ < 0) columns_ = terminal_columns(out_);
  return columns_;
}

double ProgressMeter::current_speed(const ProgressSnapshot& now) {
  zarn_off_t bytes = now.dl_now + now.ul_now;
  samples_.push_back({now.elapsed, bytes});
  // Two samples always stay, so there is a span to measure even when drawings are more than five
  // seconds apart.
  while (samples_.size() > 2 && now.elapsed - samples_.front().at > kSpeedWindow) {
    samples_.pop_front();
  }
  const Sample& oldest = samples_.front();
  double span = now.elapsed - oldest.at;
  // The first sample has only itself to compare with, so the average since the start stands in.
  if (span <= 0) return now.elapsed > 0 ? static_cast<double>(bytes) / now.elapsed : 0;
  return static_cast<double>(bytes - oldest.bytes) / span;
}

std::string ProgressMeter::format_line(const ProgressSnapshot& now) {
  bool dl_known = now.dl_total >= 0;
  bool ul_known = now.ul_total >= 0;
  zarn_off_t dl_total = dl_known ? now.dl_total : 0;
  zarn_off_t ul_total = ul_known ? now.ul_total : 0;
  zarn_off_t total = dl_total + ul_total;
  zarn_off_t done = now.dl_now + now.ul_now;

  double dl_speed = now.elapsed > 0 ? static_cast<double>(now.dl_now) / now.elapsed : 0;
  double ul_speed = now.elapsed > 0 ? static_cast<double>(now.ul_now) / now.elapsed : 0;
  double speed = current_speed(now);

  // Only a transfer whose every direction has a known size has a known end.
  double expected_total = -1;
  double average = dl_speed + ul_speed;
  bool sizes_known = (dl_known || now.dl_now == 0) && (ul_known || now.ul_now == 0) && total > 0;
  // With 250 of 1000 bytes done in 5 seconds, the average is 50 per second, the expected total 20
  // seconds and the time left 15.
  if (sizes_known && average > 0) expected_total = static_cast<double>(total) / average;
  double left = expected_total >= 0 ? std::max(0.0, expected_total - now.elapsed) : -1;

  return printed("%3d %s  %3d %s  %3d %s  ", percent(done, total), meter_size(total).c_str(),
                 percent(now.dl_now, dl_total), meter_size(now.dl_now).c_str(),
                 percent(now.ul_now, ul_total), meter_size(now.ul_now).c_str()) +
         printed("%s  %s %s %s %s %s",
                 meter_size(static_cast<zarn_off_t>(dl_speed)).c_str(),
                 meter_size(static_cast<zarn_off_t>(ul_speed)).c_str(),
                 meter_time(expected_total).c_str(), meter_time(now.elapsed).c_str(),
                 meter_time(left).c_str(), meter_size(static_cast<zarn_off_t>(speed)).c_str());
}

void ProgressMeter::draw(const ProgressSnapshot& now, bool final) {
  int width = columns();
  if (!header_shown_) {
    std::string header(kHeader);
    size_t split = header.find('\n');
    fprintf(out_, "%s\n%s\n", fit_to_width(header.substr(0, split), width).c_str(),
            fit_to_width(header.substr(split + 1, header.size() - split - 2), width).c_str());
    header_shown_ = true;
  }
  std::string line = fit_to_width(format_line(now), width, true);
  fprintf(out_, "\r%s%s", line.c_str(), final ? "\n" : "");
  fflush(out_);
  last_draw_ = now.elapsed;
}

void ProgressMeter::update(const ProgressSnapshot& now) {
  // A negative last_draw_ means nothing was drawn yet, so the first drawing is not held back.
  if (last_draw_ >= 0 && now.elapsed - last_draw_ < 1.0) return;
  // Nothing moved and nothing announced yet: wait for something to show.
  if (!header_shown_ && now.dl_now == 0 && now.ul_now == 0 && now.dl_total < 0 &&
      now.ul_total < 0 && now.elapsed < 1.0) {
    return;
  }
  draw(now, false);
}

void ProgressMeter::finish(const ProgressSnapshot& now) {
  bool something = now.dl_now > 0 || now.ul_now > 0 || now.dl_total >= 0 || now.ul_total >= 0;
  // A transfer that showed and moved nothing leaves no meter behind; once headings are out, the
  // line is always finished.
  if (!header_shown_ && !something) return;
  draw(now, true);
}

}  // namespace zarn
