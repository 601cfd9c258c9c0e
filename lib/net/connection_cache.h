// Idle connections kept on the handle for the next perform to the same
// origin. The key names everything that must match for reuse: scheme, host,
// port, and the proxy and TLS settings the connection was made under.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "core/caches.h"
#include "net/connection.h"

namespace zarn::net {

class ConnectionCache : public CacheSlot {
 public:
  // Hands out a live idle connection for `key`, dropping dead ones found
  // on the way. Null when there is none.
  std::unique_ptr<Connection> take(Transfer& t, const std::string& key);
  // Keeps `conn` idle under `key`; the oldest go when more than `limit`.
  void put(const std::string& key, std::unique_ptr<Connection> conn, long limit);
  size_t size() const { return idle_.size(); }

 private:
  struct Entry {
    std::string key;
    std::unique_ptr<Connection> conn;
  };
  std::deque<Entry> idle_;
};

}  // namespace zarn::net
