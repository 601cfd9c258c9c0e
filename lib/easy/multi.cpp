#include "easy/multi.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "core/transfer.h"
#include "util/url.h"

namespace zarn {

// Rounds of resuming per perform call: enough to drain what is ready, few
// enough that one busy transfer cannot keep the call from returning.
constexpr int kMaxRounds = 64;

namespace {

// Marks the multi as inside its callbacks for a scope: calls that would
// change it under the running code are refused meanwhile.
class CallbackScope {
 public:
  explicit CallbackScope(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
  ~CallbackScope() { flag_ = was_; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  bool& flag_;
  bool was_;
};

void run_transfer(void* arg) {
  auto* member = static_cast<MultiMember*>(arg);
  try {
    member->result = perform(member->easy);
  } catch (const FiberUnwinding&) {
    throw;  // the fiber is being destroyed: its frames must unwind
  } catch (const std::bad_alloc&) {
    note_failure(member->easy, kOutOfMemory);
    member->result = ZARNE_OUT_OF_MEMORY;
  } catch (...) {
    // Nothing may unwind out of a fiber; the transfer just fails.
    note_failure(member->easy, kCallbackThrew);
    member->result = ZARNE_CALLBACK_EXCEPTION;
  }
}

}  // namespace

// Host and port of the handle's URL, for the per-host limit.
static std::string host_of(const Zarn_easy& easy) {
  if (!easy.options.url) return {};
  Url url;
  std::string why;
  if (parse_url(*easy.options.url, url, why) != ZARNE_OK) return {};
  return url.host + ":" + std::to_string(url.port);
}

int MultiWaiter::wait(pollfd* fds, size_t count, int timeout_ms, bool& woken) {
  woken = false;
  MultiMember& m = member_;
  if (m.cancelled) {
    errno = ECANCELED;
    return -1;
  }
  m.fds.assign(fds, fds + count);
  for (pollfd& p : m.fds) p.revents = 0;
  m.deadline.reset();
  if (timeout_ms >= 0) m.deadline = MultiMember::Clock::now() + std::chrono::milliseconds(timeout_ms);
  m.fiber->yield();
  if (m.cancelled) {
    errno = ECANCELED;
    return -1;
  }
  int ready = 0;
  for (size_t i = 0; i < count; ++i) {
    fds[i].revents = m.fds[i].revents;
    if (fds[i].revents) ++ready;
  }
  m.fds.clear();
  woken = m.woken.exchange(false);
  return ready;
}

void MultiWaiter::wake() {
  member_.woken = true;
  // On the driving thread the rounds see the flag without being told.
  if (member_.multi.driving_thread() != std::this_thread::get_id()) member_.multi.wakeup();
}

}  // namespace zarn

using zarn::MultiMember;

Zarn_multi::Zarn_multi() = default;

Zarn_multi::~Zarn_multi() {
  close_all();
  int fd = wake_fd_.load();
  if (fd >= 0) ::close(fd);
}

void Zarn_multi::close_all() {
  while (!members_.empty()) {
    Zarn_easy& easy = members_.back()->easy;
    remove(easy);
    // Cleaned up from a callback (also one run while it unwound): nobody
    // else holds it any more.
    if (easy.cleanup_requested) zarn::free_handle(easy);
  }
  // The idle connections get their goodbye under default options.
  zarn::Options defaults;
  zarn::TransferInfo scratch;
  zarn::PauseState pause;
  zarn::Transfer t(nullptr, defaults, scratch, shared, pause, nullptr);
  shared.close_all(t);
  shared = zarn::Caches{};
}

int Zarn_multi::wake_fd() {
  int fd = wake_fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (made < 0) return -1;
  int expected = -1;
  if (!wake_fd_.compare_exchange_strong(expected, made)) {
    ::close(made);
    return expected;
  }
  return made;
}

MultiMember* Zarn_multi::find(const Zarn_easy& easy) {
  for (auto& m : members_)
    if (&m->easy == &easy) return m.get();
  return nullptr;
}

ZARNMcode Zarn_multi::add(Zarn_easy& easy) {
  if (easy.multi == this) return ZARNM_ADDED_ALREADY;
  if (easy.multi || easy.performing) return ZARNM_BAD_EASY_HANDLE;
  auto member = std::make_unique<MultiMember>(*this, easy);
  member->host = zarn::host_of(easy);
  easy.multi = this;
  easy.multi_waiter = &member->waiter;
  easy.shared_connections = &shared;
  members_.push_back(std::move(member));
  announce();
  return ZARNM_OK;
}

void Zarn_multi::detach(MultiMember& m) {
  m.easy.multi = nullptr;
  m.easy.multi_waiter = nullptr;
  m.easy.shared_connections = nullptr;
}

ZARNMcode Zarn_multi::remove(Zarn_easy& easy) {
  MultiMember* m = find(easy);
  if (!m) return ZARNM_BAD_EASY_HANDLE;
  if (m->state == MultiMember::State::running && m->fiber && !m->fiber->finished()) {
    // Let the transfer unwind: every wait from now on fails at once.
    m->cancelled = true;
    zarn::CallbackScope inside(in_callback);
    for (int i = 0; i < 1000 && !m->fiber->finished(); ++i) m->fiber->resume();
  }
  detach(*m);
  for (auto& [fd, a] : announced_)
    if (a.easy == &easy) a.easy = nullptr;
  members_.erase(std::find_if(members_.begin(), members_.end(),
                              [m](const auto& p) { return p.get() == m; }));
  // Messages about it go too: the caller is done with it.
  messages_.erase(std::remove_if(messages_.begin(), messages_.end(),
                                 [&easy](const zarn_multi_message& msg) {
                                   return msg.handle == &easy;
                                 }),
                  messages_.end());
  announce();
  return ZARNM_OK;
}

ZARNMcode Zarn_multi::remove_for_caller(Zarn_easy& easy) {
  const bool cleaned_up_before = easy.cleanup_requested;
  ZARNMcode rc = remove(easy);
  // Its own callback cleaned it up while it unwound: it is the multi's to free.
  if (rc == ZARNM_OK && !cleaned_up_before && easy.cleanup_requested) zarn::free_handle(easy);
  return rc;
}

bool Zarn_multi::release(Zarn_easy& easy) {
  easy.pause.abandoned = true;  // none of its callbacks runs again
  if (in_callback) {
    // A callback of this multi's: the rounds may be using the handle.
    easy.cleanup_requested = true;
    MultiMember* m = find(easy);
    if (m && m->state == MultiMember::State::running && !m->started) {
      // Started this round but not run yet: its perform would begin by
      // clearing the abandon, so it never begins.
      m->fiber.reset();
      m->state = MultiMember::State::queued;
    }
    easy.active_waiter().wake();
    return false;
  }
  remove(easy);
  return true;
}

// Handles a callback cleaned up, once their transfer is not running (any
// more): the caller let go of them, so they leave the multi and are freed.
void Zarn_multi::free_abandoned() {
  for (size_t i = 0; i < members_.size();) {
    Zarn_easy& easy = members_[i]->easy;
    if (members_[i]->state == MultiMember::State::running || !easy.cleanup_requested) {
      ++i;
      continue;
    }
    remove(easy);
    zarn::free_handle(easy);
  }
}

long Zarn_multi::running_count() const {
  long n = 0;
  for (const auto& m : members_) n += m->state == MultiMember::State::running;
  return n;
}

long Zarn_multi::running_for_host(const std::string& host) const {
  long n = 0;
  for (const auto& m : members_) n += m->state == MultiMember::State::running && m->host == host;
  return n;
}

void Zarn_multi::start_queued() {
  for (auto& m : members_) {
    // One a callback cleaned up waits for the end of the round, unstarted.
    if (m->state != MultiMember::State::queued || m->easy.cleanup_requested) continue;
    if (max_total > 0 && running_count() >= max_total) return;
    if (max_host > 0 && running_for_host(m->host) >= max_host) continue;
    m->fiber = std::make_unique<zarn::Fiber>(&zarn::run_transfer, m.get(), stacks_);
    if (!m->fiber->valid()) {
      m->result = ZARNE_OUT_OF_MEMORY;
      finish(*m);
      continue;
    }
    m->state = MultiMember::State::running;
    m->started = false;
  }
}

bool Zarn_multi::runnable(MultiMember& m, Clock::time_point now) const {
  if (m.state != MultiMember::State::running) return false;
  if (!m.started || m.woken) return true;
  if (m.deadline && now >= *m.deadline) return true;
  for (const pollfd& p : m.fds)
    if (p.revents) return true;
  return false;
}

// One poll without waiting over every descriptor a suspended transfer
// waits for; the answers go into the members' records.
void Zarn_multi::check_descriptors() {
  std::vector<pollfd> all;
  for (auto& m : members_)
    if (m->state == MultiMember::State::running && m->started)
      all.insert(all.end(), m->fds.begin(), m->fds.end());
  if (all.empty()) return;
  if (::poll(all.data(), all.size(), 0) <= 0) return;
  size_t i = 0;
  for (auto& m : members_) {
    if (m->state != MultiMember::State::running || !m->started) continue;
    for (pollfd& p : m->fds) p.revents = all[i++].revents;
  }
}

void Zarn_multi::resume(MultiMember& m) {
  m.started = true;
  m.fiber->resume();
  if (m.fiber->finished()) finish(m);
}

void Zarn_multi::finish(MultiMember& m) {
  m.state = MultiMember::State::done;
  m.fiber.reset();
  m.fds.clear();
  m.deadline.reset();
  messages_.push_back(zarn_multi_message{ZARNMSG_DONE, &m.easy, m.result});
}

ZARNMcode Zarn_multi::perform(int& running) { return run_rounds(zarn::kMaxRounds, running); }

ZARNMcode Zarn_multi::run_rounds(int rounds, int& running) {
  // A caller's timer fires once: after any round it needs telling again.
  timer_told_ = false;
  in_callback = true;
  driving_.store(std::this_thread::get_id());
  start_queued();
  for (int round = 0; round < rounds; ++round) {
    check_descriptors();
    Clock::time_point now = Clock::now();
    bool any = false;
    // Index loop: a finished transfer lets a queued one start behind it.
    for (size_t i = 0; i < members_.size(); ++i) {
      MultiMember& m = *members_[i];
      if (!runnable(m, now)) continue;
      any = true;
      resume(m);
      if (m.state == MultiMember::State::done) start_queued();
    }
    if (!any) break;
  }
  free_abandoned();
  driving_.store(std::thread::id());
  in_callback = false;
  running = 0;
  for (const auto& m : members_) running += m->state != MultiMember::State::done;
  announce();
  return ZARNM_OK;
}

std::optional<long> Zarn_multi::next_timeout_ms() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& m : members_) {
    if (m->state == MultiMember::State::done) continue;
    bool startable = m->state == MultiMember::State::queued &&
                     !(max_total > 0 && running_count() >= max_total) &&
                     !(max_host > 0 && running_for_host(m->host) >= max_host);
    if ((m->state == MultiMember::State::running && (!m->started || m->woken)) || startable)
      return 0;
    if (m->state == MultiMember::State::running && m->deadline &&
        (!earliest || *m->deadline < *earliest))
      earliest = m->deadline;
  }
  if (!earliest) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*earliest - Clock::now());
  // Round up: waking a millisecond early would find nothing to do.
  return std::max<long>(0, static_cast<long>(left.count()) + 1);
}

ZARNMcode Zarn_multi::poll(int timeout_ms, int* numfds) {
  std::vector<pollfd> all;
  for (auto& m : members_)
    if (m->state == MultiMember::State::running && m->started)
      all.insert(all.end(), m->fds.begin(), m->fds.end());
  size_t transfer_fds = all.size();
  int wake = wake_fd();
  if (wake >= 0) all.push_back(pollfd{wake, POLLIN, 0});
  long wait = timeout_ms < 0 ? 0 : timeout_ms;
  if (std::optional<long> due = next_timeout_ms()) wait = std::min(wait, *due);
  int n = ::poll(all.data(), all.size(), static_cast<int>(wait));
  int ready = 0;
  if (n > 0) {
    for (size_t i = 0; i < transfer_fds; ++i) ready += all[i].revents != 0;
    if (wake >= 0 && all.back().revents) {
      uint64_t drained;
      ssize_t ignored = ::read(wake, &drained, sizeof drained);
      (void)ignored;
    }
  }
  if (numfds) *numfds = ready;
  return ZARNM_OK;
}

ZARNMcode Zarn_multi::wakeup() {
  int fd = wake_fd();
  if (fd < 0) return ZARNM_WAKEUP_FAILURE;
  uint64_t one = 1;
  if (::write(fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one) && errno != EAGAIN)
    return ZARNM_WAKEUP_FAILURE;
  return ZARNM_OK;
}

const zarn_multi_message* Zarn_multi::info_read(int* left) {
  if (messages_.empty()) {
    if (left) *left = 0;
    return nullptr;
  }
  current_ = messages_.front();
  messages_.pop_front();
  if (left) *left = static_cast<int>(messages_.size());
  return &current_;
}

ZARNMcode Zarn_multi::socket_action(int fd, int /*events*/, int& running) {
  if (fd != ZARN_SOCKET_TIMEOUT && !announced_.count(fd)) return ZARNM_BAD_SOCKET;
  // The descriptor's readiness is asked again by the round itself, so the
  // events given add nothing the poll would not see. One round: the
  // caller's loop comes back for the next.
  return run_rounds(1, running);
}

// Also from inside the socket function, for the descriptor it is told of.
ZARNMcode Zarn_multi::assign(int fd, void* socketp) {
  auto it = announced_.find(fd);
  if (it == announced_.end()) return ZARNM_BAD_SOCKET;
  it->second.socketp = socketp;
  return ZARNM_OK;
}

namespace {

ino_t socket_id_of(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

}  // namespace

// Tells an event loop of the caller's what changed: descriptors to watch,
// to watch differently or to forget, and when the next time-out is due.
void Zarn_multi::announce() {
  if (!socket_function && !timer_function) return;
  zarn::CallbackScope inside(in_callback);
  std::map<int, Announced> wanted;
  for (auto& m : members_) {
    if (m->state != MultiMember::State::running || !m->started) continue;
    for (const pollfd& p : m->fds) {
      Announced& a = wanted[p.fd];
      a.what |= ((p.events & POLLIN) ? ZARN_POLL_IN : 0) | ((p.events & POLLOUT) ? ZARN_POLL_OUT : 0);
      a.easy = &m->easy;
    }
  }
  if (socket_function) {
    for (auto& [fd, a] : wanted) a.socket_id = socket_id_of(fd);
  }
  // The record changes before the socket function hears of it, so that
  // zarn_multi_assign from inside it finds the descriptor. A number now
  // naming another socket is removed and announced anew.
  for (auto it = announced_.begin(); it != announced_.end();) {
    auto now = wanted.find(it->first);
    if (now != wanted.end() && now->second.socket_id == it->second.socket_id) {
      ++it;
      continue;
    }
    const int fd = it->first;
    const Announced gone = it->second;
    it = announced_.erase(it);
    if (socket_function) socket_function(gone.easy, fd, ZARN_POLL_REMOVE, socket_data, gone.socketp);
  }
  for (const auto& [fd, now] : wanted) {
    auto [it, fresh] = announced_.try_emplace(fd, now);
    const bool changed = fresh || it->second.what != now.what;
    it->second.what = now.what;
    it->second.easy = now.easy;
    if (socket_function && changed)
      socket_function(now.easy, fd, now.what, socket_data, it->second.socketp);
  }
  if (timer_function) {
    std::optional<long> due = next_timeout_ms();
    if (!timer_told_ || due != announced_timeout_) {
      timer_told_ = true;
      announced_timeout_ = due;
      timer_function(this, due ? *due : -1, timer_data);
    }
  }
}
