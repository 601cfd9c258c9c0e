/*
 * Opens a listening TCP socket on a port from a range and later turns one incoming call into a
 * Connection. open() hands out a Listener that owns the descriptor until its destructor closes it.
 * accept() waits through the transfer, so the socket is non-blocking and the waiting is left to
 * t.wait().
 */
#include "net/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/transfer.h"

namespace zarn::net {

ZARNcode Listener::open(Transfer& t, const Address& local, int port_low, int port_high,
                        std::unique_ptr<Listener>& out) {
  int fd = ::socket(local.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return t.failf(ZARNE_FTP_PORT_FAILED, "Cannot make a listening socket: %s",
                   std::strerror(errno));
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  Address bound = local;
  int error = 0;
  bool done = false;
  // With 0 and 0 the loop runs once and the system picks the port. A port that is taken or not
  // permitted leads on to the next one; another error ends the search.
  for (int port = port_low; port <= port_high && !done; ++port) {
    bound.set_port(port);
    if (::bind(fd, bound.sa(), bound.length) == 0) {
      done = true;
      break;
    }
    error = errno;
    if (error != EADDRINUSE && error != EACCES) break;
  }
  if (!done || ::listen(fd, 1) != 0) {
    // Saved before close(), which may overwrite errno.
    if (done) error = errno;
    ::close(fd);
    return t.failf(ZARNE_FTP_PORT_FAILED, "Cannot listen on %s port %d%s%d: %s",
                   local.ip().c_str(), port_low, port_high > port_low ? "-" : "",
                   port_high > port_low ? port_high : port_low, std::strerror(error));
  }
  // Reads the bound address back, since with port 0 only the system knows the number the peer must
  // be told.
  local_address(fd, bound);
  // Plain new, because make_unique cannot reach the private constructor.
  out.reset(new Listener(fd, bound));
  t.infof("Listening on %s port %d for the server's connection", bound.ip().c_str(), bound.port());
  return ZARNE_OK;
}

Listener::~Listener() { ::close(fd_); }

ZARNcode Listener::accept(Transfer& t, long timeout_ms, const std::string& host,
                          std::unique_ptr<Connection>& out, bool& timed_out) {
  timed_out = false;
  Deadline until = Deadline::after_ms(timeout_ms);
  for (;;) {
    if (until.expired()) {
      timed_out = true;
      return ZARNE_OK;
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = 0;
    if (ZARNcode rc = t.wait(&p, 1, until.cap(INT32_MAX), ready)) return rc;
    if (!ready) continue;
    Address peer;
    peer.length = sizeof peer.storage;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // The peer may be gone between the poll and the accept. That is no failure of the listener,
      // so the loop waits again for whatever time is left.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return t.failf(ZARNE_FTP_ACCEPT_FAILED, "Accepting the connection from %s failed: %s",
                     host.c_str(), std::strerror(errno));
    }
    out = std::make_unique<Connection>(fd, peer, host);
    t.infof("Connection from %s port %d accepted", peer.ip().c_str(), peer.port());
    return ZARNE_OK;
  }
}

}  // namespace zarn::net
