// A UDP socket under the transfer's waits, deadlines, rate limits and
// progress (TFTP). The server is found with the same resolver, DNS cache and
// connect time-out as a TCP connection, and the local end is bound as
// ZARNOPT_INTERFACE and ZARNOPT_LOCALPORT ask.
#pragma once

#include <zarn/zarn.h>

#include <memory>
#include <string>

#include "net/address.h"

namespace zarn {
class Transfer;
}

namespace zarn::net {

class UdpSocket {
 public:
  // Resolves `host` and makes a socket for its first address the options
  // allow. Marks the name-lookup and connect times.
  static ZARNcode open(Transfer& t, const std::string& host, int port,
                       std::unique_ptr<UdpSocket>& out);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  const Address& server() const { return server_; }
  const Address& local() const { return local_; }
  int fd() const { return fd_; }

  // Sends one datagram to `to`, after any hold the send-rate limit asks for.
  ZARNcode send_to(Transfer& t, const Address& to, const void* data, size_t length);

  // Waits up to `timeout_ms` for one datagram; `got` 0 with `timed_out`
  // when none came. Counts the bytes for the receive-rate limit.
  ZARNcode receive(Transfer& t, void* buffer, size_t capacity, long timeout_ms, size_t& got,
                   Address& from, bool& timed_out);

 private:
  UdpSocket(int fd, const Address& server);
  int fd_;
  Address server_;
  Address local_;
};

}  // namespace zarn::net
