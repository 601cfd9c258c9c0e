// One layer of a connection's transport stack: the TCP socket at the bottom,
// then optional SOCKS or HTTP CONNECT set-up, then optional TLS. Each layer
// offers the same small non-blocking interface; Connection (net/connection.h)
// turns it into deadline-aware blocking calls for protocol code.
#pragma once

#include <zarn/zarn.h>

#include <cstddef>

namespace zarn {
class Transfer;
}

namespace zarn::net {

class Connection;

enum class IoStatus {
  ok,           // `bytes` were moved (never 0 for ok)
  want_read,    // try again when the socket is readable
  want_write,   // try again when the socket is writable
  want_read_or_write,  // try again when the socket is readable or writable
  // Another user of a shared connection is doing its I/O and wakes this
  // transfer's waiter when there is something for it.
  want_wake,
  closed,       // orderly end of stream
  error,        // failed; the filter has called t.failf with the reason
};

struct IoResult {
  IoStatus status = IoStatus::ok;
  size_t bytes = 0;
  // With `error`: the result the failure stands for, when the layer knows
  // better than the generic send or receive failure (an HTTP/2 protocol
  // error is 16); ZARNE_OK leaves the choice to the connection.
  ZARNcode code = ZARNE_OK;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // Runs this layer's set-up (handshake, tunnel request) over the layers
  // below it, waiting through conn.wait_for. Called once, bottom first.
  virtual ZARNcode connect(Transfer& t, Connection& conn) = 0;
  virtual IoResult send(Transfer& t, const char* data, size_t length) = 0;
  virtual IoResult recv(Transfer& t, char* buffer, size_t capacity) = 0;
  // True when recv can return bytes without the socket becoming readable
  // (TLS records already decrypted, say).
  virtual bool data_pending() const = 0;
  // Orderly shutdown of this layer (TLS close_notify); must not block long.
  virtual void shutdown() {}
  // Asked about an idle connection whose socket turned readable: consumes
  // what this layer may legitimately receive while idle (TLS session
  // tickets, say) and returns true when the connection is still usable.
  // Must not report errors through the transfer.
  virtual bool idle_input_is_harmless(Transfer&) { return false; }
  // True for a layer that, once set up, adds nothing on the wire and holds
  // nothing back (SOCKS; a CONNECT tunnel with no buffered bytes).
  virtual bool passes_through() const { return false; }
  // For a layer that carries several transfers' exchanges at once (HTTP/2
  // streams): how many more it takes now. 0 for every other layer.
  virtual size_t room_for_streams() const { return 0; }
  // `t` is done with this connection for now: a layer that keeps state per
  // transfer drops it (and ends its unfinished exchange).
  virtual void end_use(Transfer&) {}
  // True when the server declined `t`'s last request without acting on it
  // (an HTTP/2 stream it refused, or one past its GOAWAY): the request may
  // go again on another connection.
  virtual bool request_refused(const Transfer&) const { return false; }
  virtual const char* name() const = 0;
};

}  // namespace zarn::net
