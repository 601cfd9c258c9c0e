// A connection: a socket with its stack of transport filters, offering
// blocking-style send and receive whose waits honour the transfer's
// deadlines, rate limits and progress ticks.
#pragma once

#include <zarn/zarn.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"
#include "core/deadline.h"
#include "net/filter.h"

namespace zarn {
struct ProtocolHandler;
}

namespace zarn::net {

class SocketFilter;

// What an engine keeps with a connection between transfers (a logged-in
// session's working directory, say). Lives as long as the connection.
class ConnectionState {
 public:
  virtual ~ConnectionState() = default;
};

class Connection {
 public:
  // The longest a wait for another user's wake-up lasts before looking again.
  static constexpr int kWakeRecheckMs = 50;

  // Takes ownership of a connected socket.
  Connection(int fd, const Address& remote, std::string host);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // Runs the layer's set-up over the current stack, then puts it on top.
  ZARNcode push_filter(Transfer& t, std::unique_ptr<Filter> filter);
  // Takes the top layer off again (TLS ended on a live connection, as
  // FTP's CCC does); the socket layer stays. Null when only it is left.
  std::unique_ptr<Filter> pop_filter();
  // The layer that send and receive go through.
  Filter& top() { return *filters_.back(); }
  const Filter& top() const { return *filters_.back(); }
  // The layer below `layer` (for filters that pass data through).
  Filter* below(const Filter* layer);

  // Waits until the socket is readable and/or writable. Polls in slices of
  // t.wait_slice_ms(), calling t.tick() after each, and fails with 28 when
  // the phase deadline (if one is set) passes.
  // With neither, waits until the transfer's waiter is woken (another
  // user of a shared connection has something for it). A wake-up also ends
  // the wait early: the caller tries its I/O again.
  ZARNcode wait_for(Transfer& t, bool readable, bool writable);
  // The wait a filter's want_* answer asks for.
  ZARNcode wait_as(Transfer& t, IoStatus status);
  // Like wait_for(readable) but gives up quietly after `ms`; `ready` says
  // whether data arrived.
  ZARNcode wait_readable(Transfer& t, int ms, bool& ready);

  ZARNcode send_all(Transfer& t, const char* data, size_t length);
  // Receives at least one byte; `got` 0 means the peer closed the stream.
  ZARNcode recv_some(Transfer& t, char* buffer, size_t capacity, size_t& got);
  bool data_pending() const { return top().data_pending(); }

  // A deadline for the current phase (connect, handshake); `what` names the
  // phase in the time-out message.
  void set_phase_deadline(const Deadline& deadline, const char* what);
  void clear_phase_deadline() { phase_deadline_.reset(); }

  // While quiet, socket failures are not written to the error buffer: the
  // caller may still retry on a new connection.
  void set_quiet(bool quiet) { quiet_ = quiet; }
  // The errno of the last socket failure (0 when none).
  int last_errno() const;

  // True for an idle connection the peer has closed or that holds data
  // nobody asked for.
  bool looks_dead(Transfer& t);

  const Address& remote() const { return remote_; }
  const Address& local() const { return local_; }
  // The addresses as text, formatted once: every request reports them.
  const std::string& remote_ip() const { return remote_ip_; }
  const std::string& local_ip() const { return local_ip_; }
  const std::string& host() const { return host_; }

  // True when every layer above the socket has finished its set-up and
  // passes bytes straight through (SOCKS, a CONNECT tunnel with nothing
  // buffered): a library that does its own I/O may then use fd() directly.
  bool raw_socket_usable() const;

  // Per-connection facts protocol code keeps between requests.
  const ProtocolHandler* handler = nullptr;  // whose connection it is (for the goodbye)
  std::unique_ptr<ConnectionState> state;    // the engine's own, see ConnectionState
  bool keep_alive = true;   // may go back to the cache after this exchange
  std::string alpn;         // protocol agreed during set-up ("h2", ...)
  long tls_verify_result = 0;  // the verifier's result at the handshake, for reuses

 private:
  ZARNcode io_failure(Transfer& t, ZARNcode code, const char* what);

  int fd_;
  Address remote_;
  Address local_;
  std::string remote_ip_;
  std::string local_ip_;
  std::string host_;
  SocketFilter* socket_ = nullptr;
  std::vector<std::unique_ptr<Filter>> filters_;
  std::optional<Deadline> phase_deadline_;
  const char* phase_name_ = "";
  bool quiet_ = false;
  bool awaiting_reply_ = false;  // sent since the last receive
};

}  // namespace zarn::net
