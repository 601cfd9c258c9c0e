#include "net/connection_cache.h"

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

ConnectionCache& connection_cache_of(Transfer& t) {
  // The share's lock covers finding the slot; the cache locks itself.
  return t.shared_caches(ShareKind::connections).get<ConnectionCache>();
}

std::unique_ptr<Connection> ConnectionCache::take(Transfer& t, const std::string& key) {
  std::lock_guard lock(mutex_);
  // Newest first: the most recently used connection is the likeliest alive.
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->key != key) continue;
    std::unique_ptr<Connection> conn = std::move(it->conn);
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

void ConnectionCache::put(Transfer& t, const std::string& key, std::unique_ptr<Connection> conn,
                          long limit) {
  for (auto& gone : keep(key, std::move(conn), limit)) say_goodbye(t, *gone);
}

std::vector<std::unique_ptr<Connection>> ConnectionCache::keep(const std::string& key,
                                                               std::unique_ptr<Connection> conn,
                                                               long limit) {
  std::vector<std::unique_ptr<Connection>> evicted;
  std::lock_guard lock(mutex_);
  if (limit <= 0) {
    evicted.push_back(std::move(conn));
    return evicted;
  }
  idle_.push_back(Entry{key, std::move(conn)});
  while (idle_.size() > static_cast<size_t>(limit)) {
    evicted.push_back(std::move(idle_.front().conn));
    idle_.pop_front();
  }
  return evicted;
}

size_t ConnectionCache::size() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void ConnectionCache::on_handle_close(Transfer& t) {
  std::deque<Entry> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
  }
  for (Entry& e : closing) {
    if (!e.conn->looks_dead(t)) say_goodbye(t, *e.conn);
  }
}

}  // namespace zarn::net
