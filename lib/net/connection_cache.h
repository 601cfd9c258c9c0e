// Idle connections kept on the handle for the next perform to the same
// endpoint. The key names everything that must match for reuse: scheme,
// host, port, and the proxy and TLS settings the connection was made under.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/caches.h"
#include "net/connection.h"

namespace zarn::net {

// How long a goodbye (QUIT, LOGOUT) may take before the socket just closes.
inline constexpr long kGoodbyeMs = 1000;

// Lets the connection's handler say goodbye, quietly and briefly.
void say_goodbye(Transfer& t, Connection& conn);

// Locks itself: a share object's cache serves handles on several threads.
// The lock is held only inside these methods and never across a wait; the
// goodbyes happen outside it.
class ConnectionCache : public CacheSlot {
 public:
  // Hands out a live idle connection for `key`, dropping dead ones found
  // on the way. Null when there is none.
  std::unique_ptr<Connection> take(Transfer& t, const std::string& key);
  // Keeps `conn` idle under `key`; the oldest go (politely) when more than
  // `limit` are kept.
  void put(Transfer& t, const std::string& key, std::unique_ptr<Connection> conn, long limit);
  size_t size() const;
  // Says goodbye on every idle connection.
  void on_handle_close(Transfer& t) override;

 private:
  struct Entry {
    std::string key;
    std::unique_ptr<Connection> conn;
  };
  // put() without the goodbyes: hands back the connections that no longer
  // fit (the oldest first), to be closed once the lock is let go.
  std::vector<std::unique_ptr<Connection>> keep(const std::string& key,
                                                std::unique_ptr<Connection> conn, long limit);
  mutable std::mutex mutex_;
  std::deque<Entry> idle_;
};

// The cache a transfer's connections come from and go back to: its share
// object's when that shares connections, else its multi's or its handle's.
ConnectionCache& connection_cache_of(Transfer& t);

}  // namespace zarn::net
