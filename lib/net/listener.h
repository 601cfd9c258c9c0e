// A listening socket for a peer that connects back (FTP's active mode):
// bound to a local address at a port from a range, accepting one
// connection within a time limit, every wait through the transfer's waiter.
#pragma once

#include <zarn/zarn.h>

#include <memory>
#include <string>

#include "net/address.h"
#include "net/connection.h"

namespace zarn {
class Transfer;
}

namespace zarn::net {

class Listener {
 public:
  Listener() = default;
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on `ip` (a numeric address) at the first free port of
  // [port_low, port_high]; 0 for both lets the system choose. Fails with
  // ZARNE_INTERFACE_FAILED and a message naming the address and ports.
  ZARNcode open(Transfer& t, const std::string& ip, int port_low, int port_high);
  bool is_open() const { return fd_ >= 0; }
  const Address& address() const { return bound_; }
  void close();

  // Waits up to `timeout_ms` for one connection. `out` stays null when the
  // time ran out; a failure of the socket gives ZARNE_RECV_ERROR.
  ZARNcode accept(Transfer& t, long timeout_ms, std::unique_ptr<Connection>& out);

 private:
  int fd_ = -1;
  Address bound_;
};

}  // namespace zarn::net
