// A listening socket for a connection the peer opens to us (FTP's active
// mode), with the accept under the transfer's waits and deadlines.
#pragma once

#include <zarn/zarn.h>

#include <memory>

#include "net/address.h"
#include "net/connection.h"

namespace zarn::net {

class Listener {
 public:
  // Listens on `local`'s address at the first free port of [port_low,
  // port_high] (0 and 0: any port the system picks). Fails with
  // ZARNE_FTP_PORT_FAILED naming the address and the system's reason.
  static ZARNcode open(Transfer& t, const Address& local, int port_low, int port_high,
                       std::unique_ptr<Listener>& out);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address and port, as the peer must be told.
  const Address& local() const { return local_; }

  // Waits up to `timeout_ms` for the peer to connect. `timed_out` when it
  // did not (the caller chooses the code); a failing accept is
  // ZARNE_FTP_ACCEPT_FAILED. `host` names the peer in messages.
  ZARNcode accept(Transfer& t, long timeout_ms, const std::string& host,
                  std::unique_ptr<Connection>& out, bool& timed_out);

 private:
  Listener(int fd, const Address& local) : fd_(fd), local_(local) {}
  int fd_;
  Address local_;
};

}  // namespace zarn::net
