/*
 * Runs one GOPHER request: build the line from the URL, get a connection, send the line, and pass
 * the reply on as body data until the server closes. The line is built first, so a malformed URL
 * fails before any connection is sought.
 */
#include "proto/gopher/gopher.h"

#include <string>
#include <vector>

#include "core/transfer.h"
#include "net/connector.h"
#include "proto/gopher/selector.h"

namespace zarn {

namespace gopher {

namespace {

ZARNcode receive_reply(Transfer& t, net::Connection& conn) {
  std::vector<char> buffer(t.buffer_size());
  bool first = true;
  for (;;) {
    size_t got = 0;
    if (ZARNcode rc = conn.recv_some(t, buffer.data(), buffer.size(), got)) return rc;
    if (got == 0) return ZARNE_OK;  // the server closes when the reply is complete
    // Marked at the first bytes, not at the send; an empty reply succeeds without the mark.
    if (first) t.mark_starttransfer();
    first = false;
    t.debug(ZARNINFO_DATA_IN, buffer.data(), got);
    if (ZARNcode rc = t.deliver_body(buffer.data(), got)) return rc;
  }
}

ZARNcode perform(const ProtocolHandler& self, Transfer& t) {
  std::string line, error;
  if (ZARNcode rc = request_line(t.url.path, t.url.has_query, t.url.query, line, error))
    return t.failf(rc, "%s", error.c_str());
  net::Endpoint endpoint;
  if (ZARNcode rc = net::endpoint_for(t, self, endpoint)) return rc;
  net::Lease lease;
  if (ZARNcode rc = net::acquire(t, self, endpoint, lease)) return rc;
  t.mark_pretransfer();
  t.debug(ZARNINFO_HEADER_OUT, line.data(), line.size());
  if (ZARNcode rc = lease.conn().send_all(t, line.data(), line.size())) return rc;
  // The result is held so that the lease is released whether or not the reply arrived whole.
  ZARNcode rc = receive_reply(t, lease.conn());
  net::release(t, lease, false);
  return rc;
}

}  // namespace

}  // namespace gopher

const ProtocolHandler gopher_handler = {"gopher", ZARNPROTO_GOPHER, 70, 0, gopher::perform,
                                        nullptr};

}  // namespace zarn
