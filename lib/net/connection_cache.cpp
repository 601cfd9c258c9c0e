/*
 * Keeps connections between requests in two stores: idle_, whose entries leave the list when
 * taken, and shared_, whose entries stay listed while their user count rises and falls. A third,
 * connecting_, names the keys whose connection is being set up and the waiters to wake afterwards.
 * One mutex guards the three. Work that may block or call back, such as liveness checks and
 * goodbyes, runs after the lock is released, on references taken out of the lists.
 */
#include "net/connection_cache.h"

#include <algorithm>

#include "core/handler.h"
#include "core/transfer.h"

namespace zarn::net {

// Quiet stays on afterwards, so call this only on a connection about to be dropped. One without a
// handler, or whose handler has no disconnect, is left untouched.
void say_goodbye(Transfer& t, Connection& conn) {
  if (!conn.handler || !conn.handler->disconnect) return;
  conn.set_quiet(true);
  conn.set_phase_deadline(Deadline::after_ms(kGoodbyeMs), "Closing the connection");
  conn.handler->disconnect(t, conn);
  conn.clear_phase_deadline();
}

ConnectionCache& connection_cache_of(Transfer& t) {
  // The share's lock covers finding the slot; the cache locks itself.
  return t.shared_caches(ShareKind::connections).get<ConnectionCache>();
}

// Goodbyes run one after another, so their time limits add up. Clearing the list drops these
// references, and a connection nobody else holds is closed by its destructor.
void ConnectionCache::say_goodbyes(Transfer& t, Closing& closing) {
  for (auto& conn : closing) say_goodbye(t, *conn);
  closing.clear();
}

// The liveness check and the message run outside the lock: both may call
// the transfer's debug function, which may use another handle of the share.
std::shared_ptr<Connection> ConnectionCache::take(Transfer& t, const std::string& key) {
  // Each pass takes an entry out of idle_, so a dead connection is not found twice. It closes when
  // conn goes out of scope, with the lock already free.
  for (;;) {
    std::shared_ptr<Connection> conn = take_newest_idle(key);
    if (!conn || !conn->looks_dead(t)) return conn;
    report_dropped(t, *conn);
  }
}

std::shared_ptr<Connection> ConnectionCache::take_newest_idle(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Newest first: the most recently used connection is the likeliest alive.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->key != key) continue;
    std::shared_ptr<Connection> conn = std::move(it->conn);
    // A reverse iterator's base() is one place past its element. With entries A, B and `it` on B,
    // it.base() is the end, while std::next(it).base() is B itself.
    idle_.erase(std::next(it).base());
    return conn;
  }
  return nullptr;
}

void ConnectionCache::report_dropped(Transfer& t, const Connection& conn) {
  t.infof("Connection to %s was closed by the server while idle; dropping it", conn.host().c_str());
}

void ConnectionCache::put(Transfer& t, const std::string& key, std::shared_ptr<Connection> conn,
                          long limit) {
  Closing closing;
  {
    std::lock_guard lock(mutex_);
    closing = keep(key, std::move(conn), limit);
  }
  say_goodbyes(t, closing);
}

ConnectionCache::Closing ConnectionCache::keep(const std::string& key,
                                               std::shared_ptr<Connection> conn, long limit) {
  Closing closing;
  // Also guards the cast below: -1 as size_t would be huge and let the list grow without bound.
  if (limit <= 0) {
    closing.push_back(std::move(conn));  // it closes once said goodbye to
    return closing;
  }
  idle_.push_back(Entry{key, std::move(conn)});
  // With a limit of 5 and five entries already kept, the new one makes six and the front, the
  // longest idle, goes.
  while (idle_.size() > static_cast<size_t>(limit)) {
    closing.push_back(std::move(idle_.front().conn));
    idle_.pop_front();
  }
  return closing;
}

size_t ConnectionCache::size() const {
  std::lock_guard lock(mutex_);
  return idle_.size() + shared_.size();
}

void ConnectionCache::on_handle_close(Transfer& t) {
  std::deque<Entry> idle;
  std::vector<SharedEntry> shared;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
    shared.swap(shared_);
  }
  for (Entry& e : idle) {
    if (!e.conn->looks_dead(t)) say_goodbye(t, *e.conn);
  }
  // Connections still in use get no goodbye: their users hold references, and the later
  // release_shared finds no entry and returns.
  for (SharedEntry& e : shared) {
    if (e.users == 0 && !e.conn->looks_dead(t)) say_goodbye(t, *e.conn);
  }
}

std::shared_ptr<Connection> ConnectionCache::take_shared(Transfer& t, const std::string& key) {
  for (;;) {
    bool was_idle = false;
    std::shared_ptr<Connection> conn = claim_shared(key, was_idle);
    if (!conn || !was_idle) return conn;
    // An idle one may have been closed by the server meanwhile; the claim
    // keeps it ours while that is checked outside the lock.
    if (!conn->looks_dead(t) && conn->top().room_for_streams() > 0) return conn;
    report_dropped(t, *conn);
    // The local reference outlives the entry, so the connection closes at the end of this pass and
    // not under the lock.
    forget_shared(*conn);
  }
}

std::shared_ptr<Connection> ConnectionCache::claim_shared(const std::string& key, bool& was_idle) {
  std::lock_guard lock(mutex_);
  const std::thread::id here = std::this_thread::get_id();
  for (SharedEntry& e : shared_) {
    if (e.key != key || e.retired) continue;
    was_idle = e.users == 0;
    // While in use a connection stays with one thread, since Connection does no locking. An idle
    // one may change threads; take_shared checks its room later.
    if (!was_idle && (e.owner != here || e.conn->top().room_for_streams() == 0)) continue;
    ++e.users;
    e.owner = here;
    return e.conn;
  }
  return nullptr;
}

void ConnectionCache::forget_shared(const Connection& conn) {
  std::lock_guard lock(mutex_);
  auto it = shared_entry_of(conn);
  if (it != shared_.end()) shared_.erase(it);
}

void ConnectionCache::add_shared(const std::string& key, std::shared_ptr<Connection> conn) {
  std::lock_guard lock(mutex_);
  shared_.push_back(SharedEntry{key, std::move(conn), 1, false, std::this_thread::get_id()});
}

std::vector<ConnectionCache::SharedEntry>::iterator ConnectionCache::shared_entry_of(
    const Connection& conn) {
  return std::find_if(shared_.begin(), shared_.end(),
                      [&conn](const SharedEntry& e) { return e.conn.get() == &conn; });
}

size_t ConnectionCache::idle_shared() const {
  size_t n = 0;
  for (const SharedEntry& e : shared_) n += e.users == 0;
  return n;
}

void ConnectionCache::drop_idle_shared(long limit, Closing& closing) {
  // Both stores count, but only shared entries go. With limit 5, four in idle_ and two idle shared
  // ones make six, so the earliest added idle shared one is dropped.
  while (!shared_.empty() && idle_.size() + idle_shared() > static_cast<size_t>(std::max(limit, 0L))) {
    auto oldest = std::find_if(shared_.begin(), shared_.end(),
                               [](const SharedEntry& e) { return e.users == 0; });
    if (oldest == shared_.end()) return;
    closing.push_back(std::move(oldest->conn));
    shared_.erase(oldest);
  }
}

void ConnectionCache::release_shared(Transfer& t, const Connection& conn, bool reusable,
                                     long limit) {
  Closing closing;
  {
    std::lock_guard lock(mutex_);
    auto it = shared_entry_of(conn);
    if (it == shared_.end()) return;
    // Retirement sticks: later users reporting the connection reusable do not undo it.
    if (!reusable) it->retired = true;
    if (--it->users > 0) return;
    if (it->retired) {
      shared_.erase(it);  // closes once the last lease lets go of it
      return;
    }
    drop_idle_shared(limit, closing);
  }
  say_goodbyes(t, closing);
}

bool ConnectionCache::connecting(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return connecting_.count(key) != 0;
}

void ConnectionCache::begin_connect(const std::string& key) {
  std::lock_guard lock(mutex_);
  // The key's presence is the mark, so an empty waiter list still counts as connecting.
  connecting_[key];
}

void ConnectionCache::end_connect(const std::string& key) {
  // Woken under the lock: a waiter takes it before it goes (wait_for_connect),
  // so none can vanish while it is being woken from another thread.
  std::lock_guard lock(mutex_);
  auto it = connecting_.find(key);
  if (it == connecting_.end()) return;
  for (Waiter* w : it->second) w->wake();
  connecting_.erase(it);
}

ZARNcode ConnectionCache::wait_for_connect(Transfer& t, const std::string& key) {
  Waiter* me = &t.waiter();
  {
    std::lock_guard lock(mutex_);
    auto it = connecting_.find(key);
    if (it == connecting_.end()) return ZARNE_OK;
    it->second.push_back(me);
  }
  // Not under the lock: in a multi this wait lets the other fibers run.
  int ready = 0;
  ZARNcode rc = t.wait(nullptr, 0, Connection::kWakeRecheckMs, ready);
  // The list holds a pointer into t, so it must come out even after a failed wait. The key is
  // looked up again because end_connect may have erased it meanwhile.
  std::lock_guard lock(mutex_);
  auto it = connecting_.find(key);
  if (it != connecting_.end()) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), me), list.end());
  }
  return rc;
}

}  // namespace zarn::net
