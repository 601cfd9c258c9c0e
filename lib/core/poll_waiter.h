// The easy handle's waiter: poll(2) on the transfer's descriptors plus an
// eventfd that wake() signals.
#pragma once

#include <atomic>

#include "core/waiter.h"

namespace zarn {

class PollWaiter final : public Waiter {
 public:
  PollWaiter() = default;
  ~PollWaiter() override;
  PollWaiter(const PollWaiter&) = delete;
  PollWaiter& operator=(const PollWaiter&) = delete;

  int wait(pollfd* fds, size_t count, int timeout_ms, bool& woken) override;
  void wake() override;

 private:
  // Made by the first wait, so a waiter that never waits costs no descriptor.
  int event_fd();
  std::atomic<int> event_fd_{-1};
  std::atomic<bool> pending_{false};
};

}  // namespace zarn
