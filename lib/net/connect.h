// Opening TCP connections: resolve, then try the addresses, IPv6 and IPv4
// interleaved and raced with a short head start each, binding the local end
// as ZARNOPT_INTERFACE / LOCALPORT ask and applying the socket options.
#pragma once

#include <zarn/zarn.h>

#include <memory>
#include <string>

#include "net/connection.h"
#include "core/deadline.h"

namespace zarn::net {

// How long an attempt runs alone before the next address is tried too.
inline constexpr int kAttemptHeadStartMs = 200;

// Connects to host:port within the transfer's connect budget. Marks the
// name-lookup and connect times and counts the connect in info.
ZARNcode open_tcp(Transfer& t, const std::string& host, int port,
                  std::unique_ptr<Connection>& out);

// Binds a new socket's local end as ZARNOPT_INTERFACE and LOCALPORT ask
// (nothing to do when neither is set); for sockets open_tcp does not make.
ZARNcode bind_local_end(Transfer& t, int fd, int family, const Deadline& deadline);

// Orders addresses for racing: alternate families, starting with the
// family of the first answer.
AddressList interleave_families(const AddressList& addresses);

}  // namespace zarn::net
