// Idle connections kept on the handle (or its multi, or a share object) for
// the next perform to the same endpoint. The key names everything that must match for reuse: scheme,
// host, port, and the proxy and TLS settings the connection was made under.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/caches.h"
#include "core/waiter.h"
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
  std::shared_ptr<Connection> take(Transfer& t, const std::string& key);
  // Keeps `conn` idle under `key`; the oldest go (politely) when more than
  // `limit` are kept.
  void put(Transfer& t, const std::string& key, std::shared_ptr<Connection> conn, long limit);
  size_t size() const;
  // Says goodbye on every idle connection.
  void on_handle_close(Transfer& t) override;

  // --- connections that carry several transfers at once (HTTP/2) ---
  // One for `key` with room for another user, counted as used by `t`: one
  // in use only by transfers of this thread, or an idle live one.
  std::shared_ptr<Connection> take_shared(Transfer& t, const std::string& key);
  // Starts sharing `conn`, `t` being its first user.
  void add_shared(const std::string& key, std::shared_ptr<Connection> conn);
  // One user is done with `conn`. Unless `reusable`, it takes no new users
  // and closes when the last one goes. Idle ones beyond `limit` close.
  void release_shared(Transfer& t, const Connection& conn, bool reusable, long limit);

  // --- one connection set up at a time per key, for those that share ---
  bool connecting(const std::string& key) const;
  void begin_connect(const std::string& key);
  // Wakes the transfers waiting for this key's connection.
  void end_connect(const std::string& key);
  // Waits (briefly, then the caller looks again) for the key's connection.
  ZARNcode wait_for_connect(Transfer& t, const std::string& key);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<Connection> conn;
  };
  struct SharedEntry {
    std::string key;
    std::shared_ptr<Connection> conn;
    int users = 0;
    bool retired = false;
    std::thread::id owner;
  };
  using Closing = std::vector<std::shared_ptr<Connection>>;
  // These run with the lock held; what they hand back is closed after it.
  Closing keep(const std::string& key, std::shared_ptr<Connection> conn, long limit);
  size_t idle_shared() const;
  std::vector<SharedEntry>::iterator shared_entry_of(const Connection& conn);
  void drop_idle_shared(long limit, Closing& closing);
  static void say_goodbyes(Transfer& t, Closing& closing);
  // These take the lock themselves; the caller checks what they hand out.
  std::shared_ptr<Connection> take_newest_idle(const std::string& key);
  // A shared connection with room, or an idle one (`was_idle`), counted as used.
  std::shared_ptr<Connection> claim_shared(const std::string& key, bool& was_idle);
  void forget_shared(const Connection& conn);
  static void report_dropped(Transfer& t, const Connection& conn);

  mutable std::mutex mutex_;
  std::deque<Entry> idle_;
  std::vector<SharedEntry> shared_;
  std::map<std::string, std::vector<Waiter*>> connecting_;
};

// The cache a transfer's connections come from and go back to: its share
// object's when that shares connections, else its multi's or its handle's.
ConnectionCache& connection_cache_of(Transfer& t);

}  // namespace zarn::net
