/*
 * Turns an endpoint and the proxy settings into a leased connection, and takes it back afterwards.
 * endpoint_for and choose_route prepare the input; acquire then tries a shared connection, an idle
 * one, and last a new one, built from the socket up: proxy layer, TLS, then the endpoint's own
 * layers. The Lease carries the key, the route and, for a shared connection, the cache and
 * transfer it is counted under. release uses these to file the connection under the same key, and
 * open_secondary to follow the same route.
 */
#include "net/connector.h"

#include <utility>

#include <algorithm>

#include <string_view>

#include "auth/authenticator.h"
#include "core/handler.h"
#include "core/transfer.h"
#include "net/address.h"
#include "net/connect.h"
#include "net/connection_cache.h"
#include "net/http_tunnel.h"
#include "net/idn.h"
#include "net/socks.h"

namespace zarn::net {

namespace {

// Idle connections a multi's shared cache keeps at least: every transfer
// running at once may leave one for the next to the same server.
constexpr long kSharedIdleConnections = 300;

// With maxconnects 5, a transfer that shares connections gets 300 and one that does not gets 5; a
// maxconnects of 500 stays 500 in both cases.
long idle_limit(Transfer& t) {
  if (!t.shares_connections()) return t.opts.maxconnects;
  return std::max(t.opts.maxconnects, kSharedIdleConnections);
}

// CONNECT attempts on new connections, when the proxy closes after each
// challenge: enough for Digest, never a loop.
constexpr int kMaxTunnelConnections = 5;

// Built on every request, so in place and without temporaries.
void reuse_key(Transfer& t, const Endpoint& endpoint, const Route& route, std::string& key) {
  // The string is the lease's own, so clearing it keeps its capacity for the next request.
  // Whatever makes two connections not interchangeable must be appended below, or a request could
  // be given one set up under other settings.
  key.clear();
  key.reserve(endpoint.scheme.size() + endpoint.host.size() + 24);
  key.append(endpoint.scheme).append("://").append(endpoint.host).append(":").append(
      std::to_string(endpoint.port));
  if (endpoint.tls) key.append("|").append(tls_config_key(t.opts));
  if (!endpoint.key_extra.empty()) key.append("|").append(endpoint.key_extra);
  // A proxied connection only serves requests through the same proxy, and
  // a tunnel only its own endpoint (which is in the key already).
  if (route.proxy.use)
    key.append("|via ").append(route.proxy.describe()).append(route.tunnel ? "|tunnel" : "")
        .append("|").append(route.proxy.user);
}

// The name looked up here is the proxy's, so a failed lookup gets the proxy's own error code;
// other results pass unchanged.
ZARNcode open_to_proxy(Transfer& t, const ProxyChoice& proxy, std::unique_ptr<Connection>& out) {
  ZARNcode rc = open_tcp(t, proxy.host, proxy.port, out);
  return rc == ZARNE_COULDNT_RESOLVE_HOST ? ZARNE_COULDNT_RESOLVE_PROXY : rc;
}

// A CONNECT tunnel, on as many new connections to the proxy as its
// challenges need.
ZARNcode open_tunnel(Transfer& t, const Route& route, const std::string& host, int port,
                     std::unique_ptr<Connection>& conn) {
  auth::Credentials credentials;
  if (route.proxy.has_credentials)
    credentials = {route.proxy.user, route.proxy.password, true};
  // Created outside the loop so that each attempt is given the same authenticator, not one that
  // starts afresh.
  auth::Authenticator proxy_auth(t.opts.proxyauth, std::move(credentials), route.proxy.host,
                                 t.opts.gssapi_delegation, true);
  // The first attempt uses the connection open_route has already made, so five attempts open at
  // most four more. ZARNE_AGAIN asks for another connection; any other result, success included,
  // ends the loop.
  for (int attempt = 0; attempt < kMaxTunnelConnections; ++attempt) {
    if (attempt > 0) {
      if (ZARNcode rc = open_to_proxy(t, route.proxy, conn)) return rc;
    }
    ZARNcode rc = conn->push_filter(
        t, std::make_unique<HttpTunnelFilter>(route.proxy, host, port, proxy_auth));
    if (rc != ZARNE_AGAIN) return rc;
    // Closes the old connection before the next is opened, and leaves conn null when the attempts
    // run out.
    conn.reset();
  }
  return t.failf(ZARNE_COULDNT_CONNECT, "The proxy kept asking for authentication");
}

// TCP to the endpoint or the proxy, then SOCKS or a CONNECT tunnel.
ZARNcode open_route(Transfer& t, const Route& route, const std::string& host, int port,
                    std::unique_ptr<Connection>& conn) {
  // With a proxy, TCP goes to the proxy, and host and port are handed to the SOCKS or tunnel
  // layer. Without either layer they are not used here: the result is a plain connection to the
  // proxy.
  if (route.direct()) return open_tcp(t, host, port, conn);
  if (ZARNcode rc = open_to_proxy(t, route.proxy, conn)) return rc;
  if (route.proxy.socks()) {
    conn->set_phase_deadline(Deadline::after_ms(t.connect_budget_ms()), "SOCKS handshake");
    ZARNcode rc = conn->push_filter(t, std::make_unique<SocksFilter>(route.proxy, host, port));
    // Cleared on failure as well as success, or the handshake's deadline would cut short later
    // waits on this connection.
    conn->clear_phase_deadline();
    return rc;
  }
  if (route.tunnel) return open_tunnel(t, route, host, port, conn);
  return ZARNE_OK;
}

// The remote address is the socket's peer, so through a proxy this reports the proxy's address and
// port, not the endpoint's.
void record_endpoints(Transfer& t, const Connection& conn) {
  t.info.primary_ip = conn.remote_ip();
  t.info.primary_port = conn.remote().port();
  t.info.local_ip = conn.local_ip();
  t.info.local_port = conn.local().port();
}

void report_reuse(Transfer& t, const Endpoint& endpoint, const Connection& conn) {
  t.infof("Reusing the open connection to %s (%s) port %d", conn.host().c_str(),
          conn.remote_ip().c_str(), conn.remote().port());
  // Nothing to look up or connect: those phases took no time.
  t.mark_namelookup();
  t.mark_connect();
  if (endpoint.tls) {
    t.mark_appconnect();
    // No handshake takes place on reuse, so the result stored at the original one is reported.
    t.info.ssl_verify_result = conn.tls_verify_result;
  }
}

}  // namespace

ZARNcode endpoint_for(Transfer& t, const ProtocolHandler& handler, Endpoint& out) {
  if (t.url.host.empty()) return t.failf(ZARNE_URL_MALFORMAT, "No host name in the URL");
  // Everything is reset, so fields not set below, such as alpn, multiplex and add_layers, must be
  // filled in after this call.
  out = Endpoint{};
  out.scheme = handler.scheme;
  std::string why;
  if (!host_to_ascii(t.url.host, out.host, why))
    return t.failf(ZARNE_URL_MALFORMAT, "Cannot convert the host name '%s': %s",
                   t.url.host.c_str(), why.c_str());
  // With port 9000 in the URL and ZARNOPT_PORT 8080, round 0 uses 8080 and later rounds use the
  // port of their own URL.
  out.port = t.url.effective_port(handler.default_port);
  // ZARNOPT_PORT names the first request's port; a redirect goes where it says.
  if (t.round == 0 && t.opts.port > 0) out.port = static_cast<int>(t.opts.port);
  out.tls = handler.tls_from_start();
  return ZARNE_OK;
}

ZARNcode choose_route(Transfer& t, const Endpoint& endpoint, bool can_forward, Route& out) {
  out = Route{};
  std::string error;
  if (ZARNcode rc = choose_proxy(t.opts, t.url, out.proxy, error))
    return t.failf(rc, "Bad proxy setting: %s", error.c_str());
  bool http_proxy = out.proxy.use && !out.proxy.socks();
  // An HTTP proxy is used without a tunnel only when the endpoint has no TLS, the caller can
  // forward and the option is off. For SOCKS this stays false, since open_route handles it
  // separately.
  out.tunnel = http_proxy && (endpoint.tls || !can_forward || t.opts.httpproxytunnel);
  if (out.proxy.use) t.infof("Using the proxy %s", out.proxy.describe().c_str());
  return ZARNE_OK;
}

TlsTarget tls_target_for(const Endpoint& endpoint) {
  Address literal;
  TlsTarget target;
  target.host = endpoint.host;
  // Only whether the host parses as an IP address matters here; the parsed address is thrown away.
  target.host_is_ip = parse_ip(endpoint.host, endpoint.port, literal);
  target.port = endpoint.port;
  target.alpn = endpoint.alpn;
  return target;
}

ZARNcode start_tls(Transfer& t, Connection& conn, const TlsTarget& target) {
  std::unique_ptr<Filter> filter;
  if (ZARNcode rc = make_tls_filter(t, target, filter)) return rc;
  conn.set_phase_deadline(Deadline::after_ms(t.connect_budget_ms()), "TLS handshake");
  // push_filter runs the handshake and adds the layer only if it succeeds, so the negotiated
  // protocol can be read from top() only after the check below.
  ZARNcode rc = conn.push_filter(t, std::move(filter));
  conn.clear_phase_deadline();
  if (rc) return rc;
  conn.alpn = tls_negotiated_alpn(conn.top());
  return ZARNE_OK;
}

// Ends TLS but keeps the connection open. Data still unread in the TLS stream is discarded, so the
// caller must first have read what it needs. On an error the TLS layer stays on the stack.
ZARNcode stop_tls(Transfer& t, Connection& conn, bool we_close_first,
                  std::unique_ptr<Filter>* removed) {
  if (std::string_view(conn.top().name()) != "TLS")
    return t.failf(ZARNE_SSL_SHUTDOWN_FAILED, "There is no TLS to end on this connection");
  if (we_close_first) conn.top().shutdown();
  // Reading on until the TLS stream ends consumes the peer's close_notify,
  // so that the first byte in the clear is the peer's next line.
  conn.set_phase_deadline(Deadline::after_ms(t.connect_budget_ms()), "TLS shutdown");
  char discard[512];
  size_t got = 0;
  ZARNcode rc = ZARNE_OK;
  do {
    rc = conn.recv_some(t, discard, sizeof(discard), got);
  } while (rc == ZARNE_OK && got > 0);
  conn.clear_phase_deadline();
  if (rc) return rc;
  // When the peer closes first, our own shutdown waits until its stream has been read to the end.
  if (!we_close_first) conn.top().shutdown();
  std::unique_ptr<Filter> layer = conn.pop_filter();
  // A caller passing `removed` takes over the layer; otherwise it is destroyed on return.
  if (removed) *removed = std::move(layer);
  return ZARNE_OK;
}

Lease& Lease::operator=(Lease&& other) noexcept {
  // Without this check, discard() would drop the very connection being assigned.
  if (this == &other) return *this;
  discard();
  conn_ = std::move(other.conn_);
  key_ = std::move(other.key_);
  reused_ = other.reused_;
  route_ = std::move(other.route_);
  // Nulling the source's pointers leaves one lease responsible for the use, so it is not given
  // back twice.
  shared_in_ = std::exchange(other.shared_in_, nullptr);
  user_ = std::exchange(other.user_, nullptr);
  return *this;
}

// Gives up the connection without offering it for reuse. A shared one is retired: other users
// carry on, new ones are refused, and it closes with the last reference. The transfer in user_
// must therefore still be alive.
void Lease::discard() {
  if (conn_ && shared_in_) {
    conn_->top().end_use(*user_);
    shared_in_->release_shared(*user_, *conn_, false, 0);
  }
  shared_in_ = nullptr;
  user_ = nullptr;
  conn_.reset();
}

namespace {

// Marks `key` as being connected to while it lives, so that transfers that
// could share the connection wait for it instead of opening their own.
class ConnectingMark {
 public:
  ConnectingMark(ConnectionCache& cache, const std::string& key, bool active)
      : cache_(active ? &cache : nullptr), key_(key) {
    if (cache_) cache_->begin_connect(key_);
  }
  // Runs on each way out of acquire, failures included, so waiting transfers are woken and can
  // look again.
  ~ConnectingMark() {
    if (cache_) cache_->end_connect(key_);
  }
  ConnectingMark(const ConnectingMark&) = delete;
  ConnectingMark& operator=(const ConnectingMark&) = delete;

 private:
  ConnectionCache* cache_;
  // A reference, so the string must outlive the mark and stay unchanged, or end_connect would look
  // for another key.
  const std::string& key_;
};

// A shared connection for the endpoint, waiting while another transfer
// sets one up; `joined` false when there is none to share.
ZARNcode join_shared(Transfer& t, ConnectionCache& cache, const Endpoint& endpoint,
                     const std::string& key, std::shared_ptr<Connection>& conn, bool& joined) {
  joined = false;
  for (;;) {
    conn = cache.take_shared(t, key);
    if (conn) {
      joined = true;
      t.infof("Sharing the %s connection to %s (%s) port %d", conn->top().name(),
              conn->host().c_str(), conn->remote_ip().c_str(), conn->remote().port());
      report_reuse(t, endpoint, *conn);
      return ZARNE_OK;
    }
    // Nobody is setting one up, so the caller opens its own. This also frees the waiters when the
    // finished connection turns out not to be shareable.
    if (!cache.connecting(key)) return ZARNE_OK;
    if (ZARNcode rc = cache.wait_for_connect(t, key)) return rc;
  }
}

}  // namespace

ZARNcode acquire(Transfer& t, const ProtocolHandler& handler, const Endpoint& endpoint,
                 const Route& route, Lease& out, bool fresh) {
  out.discard();
  reuse_key(t, endpoint, route, out.key_);
  out.reused_ = false;
  out.route_ = route;
  ConnectionCache& cache = connection_cache_of(t);
  const bool may_reuse = !t.opts.fresh_connect && handler.reuses_connections();
  // `fresh` is left out on purpose of both flags: it skips the search below, but the new
  // connection may still be shared with others.
  const bool may_share = endpoint.multiplex && may_reuse && !t.opts.forbid_reuse;
  if (!fresh && may_reuse) {
    if (may_share) {
      bool joined = false;
      if (ZARNcode rc = join_shared(t, cache, endpoint, out.key_, out.conn_, joined))
        return rc;
      if (joined) {
        out.reused_ = true;
        out.shared_in_ = &cache;
        out.user_ = &t;
        record_endpoints(t, *out.conn_);
        return ZARNE_OK;
      }
    }
    // Also tried when sharing is allowed, because a connection whose top layer had no room for
    // streams is kept in the idle list instead.
    out.conn_ = cache.take(t, out.key_);
    if (out.conn_) {
      out.reused_ = true;
      report_reuse(t, endpoint, *out.conn_);
      record_endpoints(t, *out.conn_);
      return ZARNE_OK;
    }
  }
  // Destroyed on return, after add_shared below, so that woken waiters find the connection already
  // listed.
  ConnectingMark mark(cache, out.key_, may_share);
  std::unique_ptr<Connection> conn;
  if (ZARNcode rc = open_route(t, route, endpoint.host, endpoint.port, conn)) return rc;
  // Only the pointer is kept, so the handler must outlive the connection, including its time in
  // the cache.
  conn->handler = &handler;
  if (endpoint.tls) {
    if (ZARNcode rc = start_tls(t, *conn, tls_target_for(endpoint))) return rc;
  }
  if (endpoint.add_layers) {
    if (ZARNcode rc = endpoint.add_layers(t, endpoint, *conn)) return rc;
  }
  out.conn_ = std::move(conn);
  // Only the finished stack can tell whether several streams fit. With no room, the lease stays
  // the sole user.
  if (may_share && out.conn_->top().room_for_streams() > 0) {
    cache.add_shared(out.key_, out.conn_);
    out.shared_in_ = &cache;
    out.user_ = &t;
  }
  record_endpoints(t, *out.conn_);
  return ZARNE_OK;
}

ZARNcode acquire(Transfer& t, const ProtocolHandler& handler, const Endpoint& endpoint, Lease& out,
                 bool fresh) {
  Route route;
  // Passing false for can_forward means that any HTTP proxy is used through a tunnel.
  if (ZARNcode rc = choose_route(t, endpoint, false, route)) return rc;
  return acquire(t, handler, endpoint, route, out, fresh);
}

void release(Transfer& t, Lease& lease, bool reusable) {
  if (!lease.conn_) return;
  Connection& conn = *lease.conn_;
  bool keep = reusable && conn.keep_alive && !t.opts.forbid_reuse && conn.handler &&
              conn.handler->reuses_connections();
  // Must come before the connection is handed back, since from then on another thread may claim
  // it.
  conn.top().end_use(t);
  if (lease.shared_in_) {
    lease.shared_in_->release_shared(t, conn, keep, idle_limit(t));
    // Cleared so that a later discard of this lease does not give the use back a second time.
    lease.shared_in_ = nullptr;
    lease.user_ = nullptr;
  } else if (keep) {
    t.infof("Keeping the connection to %s open for reuse", conn.host().c_str());
    connection_cache_of(t).put(t, lease.key_, std::move(lease.conn_), idle_limit(t));
  } else {
    t.infof("Closing the connection to %s", conn.host().c_str());
  }
  lease.conn_.reset();
}

// Opens a further connection along the primary's route, which must still hold its connection. It
// bypasses the cache and adds no TLS; the caller owns the result.
ZARNcode open_secondary(Transfer& t, const Lease& primary, const std::string& host, int port,
                        std::unique_ptr<Connection>& out) {
  if (ZARNcode rc = open_route(t, primary.route(), host, port, out)) return rc;
  out->handler = primary.conn().handler;
  return ZARNE_OK;
}

}  // namespace zarn::net
