#include "net/connection_cache.h"

#include <algorithm>

#include "core/handler.h"
#include "core/transfer.h"

namespace zarn::net {

void say_goodbye(Transfer& t, Connection& conn) {
  if (!conn.handler || !conn.handler->disconnect) return;
  conn.set_quiet(true);
  conn.set_phase_deadline(Deadline::after_ms(kGoodbyeMs), "Closing the connection");
  conn.handler->disconnect(t, conn);
  conn.clear_phase_deadline();
}

std::shared_ptr<Connection> ConnectionCache::take(Transfer& t, const std::string& key) {
  // Newest first: the most recently used connection is the likeliest alive.
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->key != key) continue;
    std::shared_ptr<Connection> conn = std::move(it->conn);
    it = idle_.erase(it);
    if (conn->looks_dead(t)) {
      t.infof("Connection to %s was closed by the server while idle; dropping it",
              conn->host().c_str());
      continue;
    }
    return conn;
  }
  return nullptr;
}

void ConnectionCache::put(Transfer& t, const std::string& key, std::shared_ptr<Connection> conn,
                          long limit) {
  if (limit <= 0) {
    say_goodbye(t, *conn);
    return;  // the connection closes here
  }
  idle_.push_back(Entry{key, std::move(conn)});
  while (idle_.size() > static_cast<size_t>(limit)) {
    say_goodbye(t, *idle_.front().conn);
    idle_.pop_front();
  }
}

void ConnectionCache::on_handle_close(Transfer& t) {
  for (Entry& e : idle_) {
    if (!e.conn->looks_dead(t)) say_goodbye(t, *e.conn);
  }
  idle_.clear();
  for (SharedEntry& e : shared_) {
    if (e.users == 0 && !e.conn->looks_dead(t)) say_goodbye(t, *e.conn);
  }
  shared_.clear();
}

std::shared_ptr<Connection> ConnectionCache::take_shared(Transfer& t, const std::string& key) {
  const std::thread::id here = std::this_thread::get_id();
  for (size_t i = 0; i < shared_.size();) {
    SharedEntry& e = shared_[i];
    bool usable = e.key == key && !e.retired && (e.users == 0 || e.owner == here);
    if (!usable) {
      ++i;
      continue;
    }
    // An idle one may have been closed by the server meanwhile.
    if (e.users == 0 && (e.conn->looks_dead(t) || e.conn->top().room_for_streams() == 0)) {
      t.infof("Connection to %s was closed by the server while idle; dropping it",
              e.conn->host().c_str());
      shared_.erase(shared_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (e.conn->top().room_for_streams() == 0) {
      ++i;
      continue;
    }
    ++e.users;
    e.owner = here;
    return e.conn;
  }
  return nullptr;
}

void ConnectionCache::add_shared(const std::string& key, std::shared_ptr<Connection> conn) {
  shared_.push_back(SharedEntry{key, std::move(conn), 1, false, std::this_thread::get_id()});
}

size_t ConnectionCache::idle_shared() const {
  size_t n = 0;
  for (const SharedEntry& e : shared_) n += e.users == 0;
  return n;
}

void ConnectionCache::drop_idle_shared(Transfer& t, long limit) {
  while (!shared_.empty() && idle_.size() + idle_shared() > static_cast<size_t>(std::max(limit, 0L))) {
    auto oldest = std::find_if(shared_.begin(), shared_.end(),
                               [](const SharedEntry& e) { return e.users == 0; });
    if (oldest == shared_.end()) return;
    say_goodbye(t, *oldest->conn);
    shared_.erase(oldest);
  }
}

void ConnectionCache::release_shared(Transfer& t, const Connection& conn, bool reusable,
                                     long limit) {
  auto it = std::find_if(shared_.begin(), shared_.end(),
                         [&conn](const SharedEntry& e) { return e.conn.get() == &conn; });
  if (it == shared_.end()) return;
  if (!reusable) it->retired = true;
  if (--it->users > 0) return;
  if (it->retired) {
    shared_.erase(it);  // closes once the last lease lets go of it
    return;
  }
  drop_idle_shared(t, limit);
}

void ConnectionCache::end_connect(const std::string& key) {
  auto it = connecting_.find(key);
  if (it == connecting_.end()) return;
  std::vector<Waiter*> waiting = std::move(it->second);
  connecting_.erase(it);
  for (Waiter* w : waiting) w->wake();
}

ZARNcode ConnectionCache::wait_for_connect(Transfer& t, const std::string& key) {
  auto it = connecting_.find(key);
  if (it == connecting_.end()) return ZARNE_OK;
  Waiter* me = &t.waiter();
  it->second.push_back(me);
  int ready = 0;
  ZARNcode rc = t.wait(nullptr, 0, Connection::kWakeRecheckMs, ready);
  it = connecting_.find(key);
  if (it != connecting_.end()) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), me), list.end());
  }
  return rc;
}

}  // namespace zarn::net
