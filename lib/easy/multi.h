// The multi handle: many easy handles' transfers on one thread. Each
// running transfer lives in a fiber; its waiter records what it waits for
// (descriptors, a time limit) and hands control back, and the multi resumes
// it when one of those is ready, its time is up or it was woken.
#pragma once

#include <sys/types.h>
#include <zarn/zarn.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/caches.h"
#include "core/waiter.h"
#include "easy/easy.h"
#include "easy/fiber.h"

namespace zarn {

struct MultiMember;

// Suspends its transfer's fiber instead of blocking.
class MultiWaiter final : public Waiter {
 public:
  explicit MultiWaiter(MultiMember& member) : member_(member) {}
  int wait(pollfd* fds, size_t count, int timeout_ms, bool& woken) override;
  void wake() override;
  bool shares_its_thread() const override { return true; }

 private:
  MultiMember& member_;
};

struct MultiMember {
  using Clock = std::chrono::steady_clock;
  enum class State { queued, running, done };

  MultiMember(Zarn_multi& m, Zarn_easy& e) : multi(m), easy(e), waiter(*this) {}

  Zarn_multi& multi;
  Zarn_easy& easy;
  MultiWaiter waiter;
  std::unique_ptr<Fiber> fiber;
  State state = State::queued;
  bool started = false;             // the fiber ran at least once
  std::vector<pollfd> fds;          // what the suspended transfer waits for
  std::optional<Clock::time_point> deadline;
  std::atomic<bool> woken{false};
  bool cancelled = false;           // removed while running: unwind
  ZARNcode result = ZARNE_OK;
  std::string host;                 // for the per-host limit
};

}  // namespace zarn

struct Zarn_multi {
  using Clock = std::chrono::steady_clock;

  Zarn_multi();
  ~Zarn_multi();
  Zarn_multi(const Zarn_multi&) = delete;
  Zarn_multi& operator=(const Zarn_multi&) = delete;

  ZARNMcode add(Zarn_easy& easy);
  ZARNMcode remove(Zarn_easy& easy);
  // zarn_multi_remove_handle: remove, and free the handle if a callback of
  // its own cleaned it up on the way out.
  ZARNMcode remove_for_caller(Zarn_easy& easy);
  // zarn_easy_cleanup of a handle in this multi: true when it has left and
  // the caller frees it now; false when it is freed once the running round
  // is over (the cleanup came from inside one).
  bool release(Zarn_easy& easy);
  // Runs every transfer that can go on now; `running` counts the unfinished.
  ZARNMcode perform(int& running);
  ZARNMcode poll(int timeout_ms, int* numfds);
  ZARNMcode wakeup();
  const zarn_multi_message* info_read(int* left);
  ZARNMcode socket_action(int fd, int events, int& running);
  ZARNMcode assign(int fd, void* socketp);
  void close_all();

  // Options.
  zarn_socket_callback socket_function = nullptr;
  void* socket_data = nullptr;
  zarn_multi_timer_callback timer_function = nullptr;
  void* timer_data = nullptr;
  long max_host = 0;
  long max_total = 0;

  bool in_callback = false;   // transfers are running: their callbacks may call us
  // The thread running transfers right now (none between calls).
  std::thread::id driving_thread() const { return driving_.load(); }
  zarn::Caches shared;        // the connection cache all transfers share

 private:
  friend class zarn::MultiWaiter;
  struct Announced {
    int what = 0;
    void* socketp = nullptr;
    Zarn_easy* easy = nullptr;
    // Which socket has the number: a closed one's number is soon another's,
    // which an epoll loop has not heard of.
    ino_t socket_id = 0;
  };

  ZARNMcode run_rounds(int rounds, int& running);
  zarn::MultiMember* find(const Zarn_easy& easy);
  void start_queued();
  void free_abandoned();
  bool runnable(zarn::MultiMember& m, Clock::time_point now) const;
  void check_descriptors();
  void resume(zarn::MultiMember& m);
  void finish(zarn::MultiMember& m);
  void detach(zarn::MultiMember& m);
  void announce();
  std::optional<long> next_timeout_ms() const;
  long running_count() const;
  long running_for_host(const std::string& host) const;
  int wake_fd();

  zarn::FiberStacks stacks_;  // before the members: their fibers give stacks back
  std::vector<std::unique_ptr<zarn::MultiMember>> members_;
  std::deque<zarn_multi_message> messages_;
  zarn_multi_message current_{};
  std::map<int, Announced> announced_;
  std::optional<long> announced_timeout_;  // none: no timer
  bool timer_told_ = false;  // announced_timeout_ is what the caller was told last
  std::atomic<int> wake_fd_{-1};
  std::atomic<std::thread::id> driving_{};
};
