/*
 * Gives a transfer a non-blocking datagram socket: a call that would block goes through the
 * transfer's own wait and is then tried again. open resolves and binds under one deadline and
 * hands over an object that owns its descriptor until destruction. send_to and receive first serve
 * the rate hold, then loop over the system call. Each send names its target and each receive
 * reports its sender; the server's address is only kept for callers and error texts.
 */
#include "net/udp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/transfer.h"
#include "net/connect.h"
#include "net/resolver.h"

namespace zarn::net {

UdpSocket::UdpSocket(int fd, const Address& server) : fd_(fd), server_(server) {}

UdpSocket::~UdpSocket() { ::close(fd_); }

ZARNcode UdpSocket::open(Transfer& t, const std::string& host, int port,
                         std::unique_ptr<UdpSocket>& out) {
  Deadline deadline = Deadline::after_ms(t.connect_budget_ms());
  AddressList addresses;
  if (ZARNcode rc = resolve_host(t, host, port, deadline, addresses)) return rc;
  t.mark_namelookup();
  const Address& server = addresses.front();
  int fd = ::socket(server.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return t.failf(ZARNE_COULDNT_CONNECT, "Cannot make a UDP socket for %s: %s", host.c_str(),
                   std::strerror(errno));
  // From here the object owns the descriptor, so a failed bind closes it on return. `out` is
  // assigned only at the end and keeps its old value on failure.
  std::unique_ptr<UdpSocket> made(new UdpSocket(fd, server));
  if (ZARNcode rc = bind_local_end(t, fd, server.family(), deadline)) return rc;
  local_address(fd, made->local_);
  t.mark_connect();
  t.info.num_connects++;
  t.info.primary_ip = server.ip();
  t.info.primary_port = server.port();
  t.info.local_ip = made->local_.ip();
  t.info.local_port = made->local_.port();
  out = std::move(made);
  return ZARNE_OK;
}

ZARNcode UdpSocket::send_to(Transfer& t, const Address& to, const void* data, size_t length) {
  if (ZARNcode rc = t.hold_for_rate(true)) return rc;
  for (;;) {
    ssize_t sent = ::sendto(fd_, data, length, 0, to.sa(), to.length);
    if (sent >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLOUT, 0};
      int ready = 0;
      if (ZARNcode rc = t.wait(&p, 1, -1, ready)) return rc;
      continue;
    }
    return t.failf(ZARNE_SEND_ERROR, "Sending to %s port %d failed: %s", to.ip().c_str(),
                   to.port(), std::strerror(errno));
  }
  // Local end known only after the first send when nothing was bound.
  if (local_.port() == 0) {
    local_address(fd_, local_);
    t.info.local_ip = local_.ip();
    t.info.local_port = local_.port();
  }
  return ZARNE_OK;
}

ZARNcode UdpSocket::receive(Transfer& t, void* buffer, size_t capacity, long timeout_ms,
                            size_t& got, Address& from, bool& timed_out) {
  got = 0;
  timed_out = false;
  if (ZARNcode rc = t.hold_for_rate(false)) return rc;
  // Started after the rate hold, so time spent held does not shorten the wait for a datagram.
  Deadline until = Deadline::after_ms(timeout_ms);
  for (;;) {
    // recvfrom overwrites this with the size of the sender's address, so the full capacity is set
    // again before each try.
    from.length = sizeof from.storage;
    ssize_t n = ::recvfrom(fd_, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from.storage),
                           &from.length);
    // An empty datagram counts as an arrival: `got` is 0 but `timed_out` stays false, which tells
    // it from silence.
    if (n >= 0) {
      got = static_cast<size_t>(n);
      t.count_download_wire(got);
      return t.tick();
    }
    if (errno == EINTR) continue;
    // A port-unreachable answer to an earlier datagram comes back as an
    // error; it means nobody listens there.
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return t.failf(ZARNE_RECV_ERROR, "Receiving from %s port %d failed: %s",
                     server_.ip().c_str(), server_.port(), std::strerror(errno));
    // Looked at only after a read found nothing, so a datagram already queued is returned even
    // when the time is up.
    if (until.expired()) {
      timed_out = true;
      return ZARNE_OK;
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = 0;
    if (ZARNcode rc = t.wait(&p, 1, until.cap(INT32_MAX), ready)) return rc;
  }
}

}  // namespace zarn::net
