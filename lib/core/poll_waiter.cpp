/*
 * Lets one thread block in poll while another can end that wait early. wake() raises a flag and
 * then writes to an eventfd; wait() first consumes the flag, and otherwise polls the caller's
 * descriptors with the eventfd added last. The eventfd stays readable until it is read, so a wake
 * landing between the flag check and the poll still ends it.
 */
#include "core/poll_waiter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace zarn {

namespace {
// Most waits are on one socket; the wake-up descriptor makes two.
constexpr size_t kInlineFds = 8;
}  // namespace

PollWaiter::~PollWaiter() {
  int fd = event_fd_.load();
  if (fd >= 0) ::close(fd);
}

int PollWaiter::event_fd() {
  int fd = event_fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (made < 0) return -1;
  int expected = -1;
  // Two threads may both find -1. One exchange wins, and expected then holds the winner's
  // descriptor for the loser.
  if (!event_fd_.compare_exchange_strong(expected, made)) {
    ::close(made);  // another thread made one first
    return expected;
  }
  return made;
}

void PollWaiter::wake() {
  pending_.store(true, std::memory_order_release);
  int fd = event_fd();
  if (fd < 0) return;  // the pending flag still ends the next wait
  uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

int PollWaiter::wait(pollfd* fds, size_t count, int timeout_ms, bool& woken) {
  woken = false;
  if (pending_.exchange(false, std::memory_order_acq_rel)) {
    woken = true;
    return 0;
  }
  int wake_fd = event_fd();
  if (wake_fd < 0) return ::poll(fds, count, timeout_ms);  // wake() then ends the next wait
  pollfd inline_set[kInlineFds];
  std::vector<pollfd> heap_set;
  pollfd* set = inline_set;
  if (count + 1 > kInlineFds) {
    heap_set.resize(count + 1);
    set = heap_set.data();
  }
  for (size_t i = 0; i < count; ++i) set[i] = fds[i];
  set[count] = pollfd{wake_fd, POLLIN, 0};
  int n = ::poll(set, count + 1, timeout_ms);
  if (n < 0) return n;
  for (size_t i = 0; i < count; ++i) fds[i].revents = set[i].revents;
  if (set[count].revents) {
    uint64_t drained;
    ssize_t ignored = ::read(wake_fd, &drained, sizeof drained);
    (void)ignored;
    pending_.store(false, std::memory_order_release);
    woken = true;
    // The caller must not count the eventfd: 2 ready including it is returned as 1.
    --n;
  }
  return n;
}

}  // namespace zarn
