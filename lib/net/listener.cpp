#include "net/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/deadline.h"
#include "core/transfer.h"

namespace zarn::net {

ZARNcode Listener::open(Transfer& t, const std::string& ip, int port_low, int port_high) {
  close();
  Address address;
  if (!parse_ip(ip, 0, address)) {
    return t.failf(ZARNE_INTERFACE_FAILED, "Cannot listen on %s: not a numeric address", ip.c_str());
  }
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return t.failf(ZARNE_INTERFACE_FAILED, "Cannot make a socket to listen on %s: %s", ip.c_str(),
                   std::strerror(errno));
  }
  int last_error = 0;
  const int low = port_low > 0 ? port_low : 0;
  const int high = port_low > 0 ? std::max(port_high, port_low) : 0;
  for (int port = low; port <= high; ++port) {
    address.set_port(port);
    if (::bind(fd, address.sa(), address.length) == 0) {
      last_error = 0;
      break;
    }
    last_error = errno;
    if (last_error != EADDRINUSE && last_error != EACCES) break;
  }
  if (last_error != 0) {
    ::close(fd);
    return t.failf(ZARNE_INTERFACE_FAILED, "Cannot listen on %s port %d-%d: %s", ip.c_str(), low,
                   high, std::strerror(last_error));
  }
  if (::listen(fd, 1) != 0 || !local_address(fd, bound_)) {
    int error = errno;
    ::close(fd);
    return t.failf(ZARNE_INTERFACE_FAILED, "Cannot listen on %s: %s", ip.c_str(),
                   std::strerror(error));
  }
  fd_ = fd;
  return ZARNE_OK;
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ZARNcode Listener::accept(Transfer& t, long timeout_ms, std::unique_ptr<Connection>& out) {
  out.reset();
  Deadline until = Deadline::after_ms(timeout_ms);
  while (true) {
    Address peer;
    peer.length = sizeof(peer.storage);
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      out = std::make_unique<Connection>(fd, peer, peer.ip());
      return ZARNE_OK;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      return t.failf(ZARNE_RECV_ERROR, "Accepting a connection failed: %s", std::strerror(errno));
    }
    if (until.expired()) return ZARNE_OK;
    pollfd p{fd_, POLLIN, 0};
    int ready = 0;
    if (ZARNcode rc = t.wait(&p, 1, until.cap(1000), ready)) return rc;
  }
}

}  // namespace zarn::net
