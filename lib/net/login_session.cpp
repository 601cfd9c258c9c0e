/*
 * Runs the common course of a transfer over a logged-in connection: find the login, lease a
 * connection, hold the dialogue, then keep or close the connection. The protocol's own part comes
 * in as two callbacks, converse for the dialogue and judge for the state it left. Once a lease is
 * held, the result is that of converse, whatever the goodbye does.
 */
#include "net/login_session.h"

#include "core/transfer.h"
#include "net/connection_cache.h"
#include "net/starttls.h"

namespace zarn::net {

namespace {

// A logged-in session serves only transfers with the same login and the
// same TLS wishes.
ZARNcode acquire_for_login(Transfer& t, const ProtocolHandler& self, LoginSession& s) {
  if (ZARNcode rc = endpoint_for(t, self, s.endpoint)) return rc;
  // Must be set before acquire(), which receives the endpoint with this key in it.
  s.endpoint.key_extra = auth::login_key(s.login) + starttls_key(t);
  if (ZARNcode rc = choose_route(t, s.endpoint, false, s.route)) return rc;
  return acquire(t, self, s.endpoint, s.route, s.lease);
}

}  // namespace

ZARNcode run_login_session(const ProtocolHandler& self, Transfer& t,
                           const std::function<ZARNcode(LoginSession&)>& converse,
                           const std::function<SessionEnd(ZARNcode, Lease&)>& judge) {
  LoginSession s;
  if (ZARNcode rc = auth::login_for(t, s.login)) return rc;
  if (ZARNcode rc = acquire_for_login(t, self, s)) return rc;
  s.lease->handler = &self;
  ZARNcode rc = converse(s);
  Lease& lease = s.lease;
  // The dialogue may have given the lease up; then there is nothing to judge or release.
  if (!lease) return rc;
  SessionEnd end = judge(rc, lease);
  // keep_alive is already false when read_reply_line saw the server close, so no goodbye goes to a
  // dead connection.
  if (!end.reusable && end.fit_for_goodbye && lease->keep_alive) {
    lease->keep_alive = false;
    say_goodbye(t, lease.conn());  // quietly, under a short deadline
  }
  release(t, lease, end.reusable);
  return rc;
}

ZARNcode read_reply_line(Transfer& t, LineChannel& channel, std::string& line, const char* what) {
  bool closed = false;
  if (ZARNcode rc = channel.read_line(t, line, closed)) return rc;
  if (!closed) return ZARNE_OK;
  channel.connection().keep_alive = false;
  return t.failf(ZARNE_RECV_ERROR, "The server closed the connection while we waited for %s", what);
}

void send_goodbye(Transfer& t, Connection& conn, std::string_view command) {
  LineChannel channel(conn);
  // A failed send skips the wait for an answer.
  if (channel.send_line(t, command)) return;
  std::string line;
  bool closed = false;
  channel.read_line(t, line, closed);
}

}  // namespace zarn::net
