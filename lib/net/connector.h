// The connection service every engine uses: where to connect (an endpoint),
// how to get there (a route: direct, SOCKS, an HTTP proxy forwarding or
// tunnelling), and a connector that hands out a lease on a connection, from
// the handle's cache when one is idle for the same key, or made anew:
// resolve, race the addresses, connect, proxy set-up, TLS and verification.
// An engine puts its own layers (HTTP/2, a login) on top of a new lease and
// keeps its per-connection facts in the lease's state.
#pragma once

#include <zarn/zarn.h>

#include <memory>
#include <string>
#include <vector>

#include "net/connection.h"
#include "net/proxy_config.h"
#include "net/tls.h"

namespace zarn {
struct ProtocolHandler;
}

namespace zarn::net {

class ConnectionCache;

// Where a connection goes.
struct Endpoint {
  std::string scheme;              // the handler's scheme; part of the reuse key
  std::string host;                // ASCII form (IDN converted), no brackets
  int port = 0;
  bool tls = false;                // TLS right after connecting
  std::vector<std::string> alpn;   // protocols to offer over TLS, most wanted first
  std::string key_extra;           // what else must match for reuse ("h2", a login)
  // The engine's own layers on a new connection (HTTP/2), put on before
  // the connection is shared or handed out.
  ZARNcode (*add_layers)(Transfer& t, const Endpoint& endpoint, Connection& conn) = nullptr;
  // The connection may carry other transfers' exchanges at the same time
  // (when its top layer has room for them): transfers that share a cache
  // use one such connection instead of each opening its own.
  bool multiplex = false;
};

// The endpoint of t.url for `handler`: the host in ASCII, the URL's port or
// ZARNOPT_PORT (first request only) or the handler's default, TLS when the
// handler starts with it. A URL without a host is malformed.
ZARNcode endpoint_for(Transfer& t, const ProtocolHandler& handler, Endpoint& out);

// How a connection reaches its endpoint.
struct Route {
  ProxyChoice proxy;     // proxy.use false: straight to the endpoint
  bool tunnel = false;   // a CONNECT tunnel through an HTTP proxy
  bool direct() const { return !proxy.use; }
  // Plain requests sent to an HTTP proxy that forwards them (HTTP only).
  bool forwarding() const { return proxy.use && !proxy.socks() && !tunnel; }
};

// The route for `endpoint` from ZARNOPT_PROXY, the environment and the
// no-proxy list. An engine that cannot have its requests forwarded by an
// HTTP proxy (every one but plain HTTP) passes `can_forward` false: an HTTP
// proxy then always tunnels. ZARNOPT_HTTPPROXYTUNNEL asks for a tunnel.
ZARNcode choose_route(Transfer& t, const Endpoint& endpoint, bool can_forward, Route& out);

// A connection on loan from the connector. Destroying a lease that was not
// released closes the connection. It keeps its own copy of the route, so
// an engine's route may end before its lease does.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept { *this = std::move(other); }
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { discard(); }

  explicit operator bool() const { return conn_ != nullptr; }
  Connection& conn() { return *conn_; }
  const Connection& conn() const { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  bool reused() const { return reused_; }
  // Other transfers may use the connection at the same time.
  bool shared() const { return shared_in_ != nullptr; }
  const std::string& key() const { return key_; }
  const Route& route() const { return route_; }

  // The engine's own state on this connection, if it is of type T.
  template <class T>
  T* state() {
    return conn_ ? dynamic_cast<T*>(conn_->state.get()) : nullptr;
  }
  void set_state(std::unique_ptr<ConnectionState> state) { conn_->state = std::move(state); }

  // Gives the connection up without caching it (it failed, or the engine
  // closed it itself). A shared connection takes no new users and closes
  // when its other users are done.
  void discard();

 private:
  friend ZARNcode acquire(Transfer&, const ProtocolHandler&, const Endpoint&, const Route&,
                          Lease&, bool);
  friend void release(Transfer&, Lease&, bool);
  std::shared_ptr<Connection> conn_;
  std::string key_;
  bool reused_ = false;
  Route route_;
  // For a shared connection: where it is shared and who uses it.
  ConnectionCache* shared_in_ = nullptr;
  Transfer* user_ = nullptr;
};

// A connection for `endpoint` over `route`: an idle one of the handle's
// cache with the same key (unless `fresh` or ZARNOPT_FRESH_CONNECT), else a
// new one. Marks the lookup, connect and TLS times, counts new connects and
// records the addresses in the transfer info.
ZARNcode acquire(Transfer& t, const ProtocolHandler& handler, const Endpoint& endpoint,
                 const Route& route, Lease& out, bool fresh = false);

// The same over the route choose_route picks for an engine whose requests
// no HTTP proxy can forward (every engine but HTTP's).
ZARNcode acquire(Transfer& t, const ProtocolHandler& handler, const Endpoint& endpoint, Lease& out,
                 bool fresh = false);

// Ends the loan: a reusable connection goes back to the handle's cache
// (when its keep_alive holds and reuse is allowed), anything else closes.
void release(Transfer& t, Lease& lease, bool reusable);

// A second connection to host:port over the primary's route (SOCKS or a
// CONNECT tunnel through the same proxy), never cached: FTP's passive data
// connection. TLS, if wanted, goes on with start_tls.
ZARNcode open_secondary(Transfer& t, const Lease& primary, const std::string& host, int port,
                        std::unique_ptr<Connection>& out);

// Puts TLS on a live connection (STARTTLS, AUTH TLS, an FTP data
// connection), verified like any other: the handshake runs under the
// connect time-out. `target.session_from` may name a connection whose TLS
// session to resume.
ZARNcode start_tls(Transfer& t, Connection& conn, const TlsTarget& target);

// Ends TLS on a live connection and goes on in the clear (FTP's CCC): both
// close_notify alerts are exchanged, ours first when `we_close_first`, else
// after the peer's. The connection must have TLS on top. `removed`, when
// given, receives the TLS layer (its session can still be resumed).
ZARNcode stop_tls(Transfer& t, Connection& conn, bool we_close_first,
                  std::unique_ptr<Filter>* removed = nullptr);

// The TLS target for an endpoint: its host (an IP literal is checked as an
// address) and ALPN wishes.
TlsTarget tls_target_for(const Endpoint& endpoint);

}  // namespace zarn::net
