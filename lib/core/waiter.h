// The one place a transfer blocks. Every wait of the library (connecting,
// name lookups, sending, receiving, pauses, rate-limit holds, idle sleeps)
// goes through the Waiter the transfer was given, so the handle decides how
// waiting happens: the easy handle blocks in poll(2); an interface that runs
// many transfers at once can hand out a Waiter that suspends the transfer
// and returns to its own loop instead.
#pragma once

#include <poll.h>

#include <cstddef>

namespace zarn {

class Waiter {
 public:
  virtual ~Waiter() = default;

  // Blocks until one of `fds` is ready, `timeout_ms` passes (negative: no
  // limit) or wake() is called. Returns the number of entries with revents
  // set (0 after a time-out or a wake-up, when `woken` tells which), or -1
  // with errno set when waiting itself failed.
  virtual int wait(pollfd* fds, size_t count, int timeout_ms, bool& woken) = 0;

  // Ends the current or the next wait early. Safe from any thread and from
  // a signal-free context at any time (zarn_easy_pause uses it).
  virtual void wake() = 0;

  // True when waiting lets other transfers of the same thread run (a
  // multi's fibers): a call that blocks on its own would stop them all, so
  // Transfer::run_blocking moves such calls to a thread of their own.
  virtual bool shares_its_thread() const { return false; }
};

}  // namespace zarn
