/*
 * Builds a connection in the order endpoint, route, lease and hands it over as a session that owns
 * the three. The send and receive calls then make one attempt each on the top layer of the leased
 * connection and turn its status into a result code, so waiting for readiness is left to the
 * caller.
 */
#include "easy/connect_only.h"

namespace zarn {

ZARNcode connect_only(Transfer& t, const ProtocolHandler& handler,
                      std::unique_ptr<ConnectOnlySession>& out) {
  // TFTP is named apart because it has a default port yet runs over UDP, so the port test alone
  // would let it through.
  if (handler.default_port == 0 || handler.protocol_bit == ZARNPROTO_TFTP) {
    return t.failf(ZARNE_UNSUPPORTED_PROTOCOL,
                   "ZARNOPT_CONNECT_ONLY needs a protocol over a TCP connection, not %s",
                   handler.scheme);
  }
  auto session = std::make_unique<ConnectOnlySession>();
  if (ZARNcode rc = net::endpoint_for(t, handler, session->endpoint)) return rc;
  // The session declares the route before the lease, so an early return destroys the lease first,
  // while the route still exists.
  session->route = std::make_unique<net::Route>();
  // Whatever the protocol, the caller's bytes go to the server itself: an
  // HTTP proxy is passed with a tunnel.
  if (ZARNcode rc = net::choose_route(t, session->endpoint, false, *session->route)) return rc;
  if (ZARNcode rc = net::acquire(t, handler, session->endpoint, *session->route, session->lease,
                                 /*fresh=*/true)) {
    return rc;
  }
  t.mark_pretransfer();
  t.infof("Connection to %s port %d left to the caller", session->endpoint.host.c_str(),
          session->endpoint.port);
  out = std::move(session);
  return ZARNE_OK;
}

ZARNcode connect_only_send(Transfer& t, ConnectOnlySession& s, const void* data, size_t length,
                           size_t& moved) {
  moved = 0;
  if (length == 0) return ZARNE_OK;
  net::IoResult r = s.lease.conn().top().send(t, static_cast<const char*>(data), length);
  switch (r.status) {
    case net::IoStatus::ok:
      moved = r.bytes;
      t.debug(ZARNINFO_DATA_OUT, static_cast<const char*>(data), r.bytes);
      return ZARNE_OK;
    // A TLS layer can need to read in order to send, so these share one code and the caller is not
    // told which direction to wait for.
    case net::IoStatus::want_read:
    case net::IoStatus::want_write:
    case net::IoStatus::want_read_or_write:
    case net::IoStatus::want_wake: return ZARNE_AGAIN;
    case net::IoStatus::closed:
      return t.failf(ZARNE_SEND_ERROR, "The connection was closed by the peer");
    case net::IoStatus::error: break;
  }
  return t.failf(ZARNE_SEND_ERROR, "Sending on the connection failed");
}

ZARNcode connect_only_recv(Transfer& t, ConnectOnlySession& s, void* buffer, size_t capacity,
                           size_t& moved) {
  moved = 0;
  // Zero capacity gives the same answer as a closed peer, so a caller looking for the close must
  // offer at least one byte.
  if (capacity == 0) return ZARNE_OK;
  net::IoResult r = s.lease.conn().top().recv(t, static_cast<char*>(buffer), capacity);
  switch (r.status) {
    case net::IoStatus::ok:
      moved = r.bytes;
      t.debug(ZARNINFO_DATA_IN, static_cast<const char*>(buffer), r.bytes);
      return ZARNE_OK;
    case net::IoStatus::closed: return ZARNE_OK;
    case net::IoStatus::want_read:
    case net::IoStatus::want_write:
    case net::IoStatus::want_read_or_write:
    case net::IoStatus::want_wake: return ZARNE_AGAIN;
    case net::IoStatus::error: break;
  }
  return t.failf(ZARNE_RECV_ERROR, "Receiving on the connection failed");
}

}  // namespace zarn
