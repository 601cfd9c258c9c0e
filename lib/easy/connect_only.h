// ZARNOPT_CONNECT_ONLY: a perform that sets the connection up (name lookup,
// connect, proxy tunnel, TLS) and stops there, leaving it to the caller's
// zarn_easy_send and zarn_easy_recv.
#pragma once

#include <zarn/zarn.h>

#include <cstddef>
#include <memory>

#include "core/handler.h"
#include "core/transfer.h"
#include "net/connector.h"

namespace zarn {

// The connection a connect-only perform left on the handle.
struct ConnectOnlySession {
  net::Endpoint endpoint;
  std::unique_ptr<net::Route> route;  // the lease points at it
  net::Lease lease;
};

// Connects t.url for `handler` and fills `out`; a fresh connection always,
// never one of the cache, since the caller takes it over.
ZARNcode connect_only(Transfer& t, const ProtocolHandler& handler,
                      std::unique_ptr<ConnectOnlySession>& out);

// Non-blocking byte moves over the session's connection, through its TLS
// layer when there is one. ZARNE_AGAIN when nothing can move now; `moved`
// 0 with ZARNE_OK from receive means the peer closed.
ZARNcode connect_only_send(Transfer& t, ConnectOnlySession& s, const void* data, size_t length,
                           size_t& moved);
ZARNcode connect_only_recv(Transfer& t, ConnectOnlySession& s, void* buffer, size_t capacity,
                           size_t& moved);

}  // namespace zarn
