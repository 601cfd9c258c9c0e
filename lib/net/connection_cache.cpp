#include "net/connection_cache.h"

#include "core/transfer.h"

namespace zarn::net {

std::unique_ptr<Connection> ConnectionCache::take(Transfer& t, const std::string& key) {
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

void ConnectionCache::put(const std::string& key, std::unique_ptr<Connection> conn, long limit) {
  if (limit <= 0) return;  // the connection closes here
  idle_.push_back(Entry{key, std::move(conn)});
  while (idle_.size() > static_cast<size_t>(limit)) idle_.pop_front();
}

}  // namespace zarn::net
