// A point in time a wait must not pass (the connect time-out, say).
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

namespace zarn {

struct Deadline {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> at;
  Clock::time_point started = Clock::now();

  // A negative budget means no deadline.
  static Deadline after_ms(long budget_ms) {
    Deadline d;
    if (budget_ms >= 0) d.at = d.started + std::chrono::milliseconds(budget_ms);
    return d;
  }
  long remaining_ms() const {
    if (!at) return LONG_MAX;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now()).count();
    return std::max<long>(0, static_cast<long>(left));
  }
  bool expired() const { return at && Clock::now() >= *at; }
  long elapsed_ms() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  }
  // Caps a poll time-out (milliseconds) so it ends no later than the deadline.
  int cap(int timeout_ms) const {
    long left = remaining_ms();
    return static_cast<int>(std::min<long>(timeout_ms, left));
  }
};

}  // namespace zarn
