// The run of one scp:// or sftp:// URL: a connection from the connection
// service, the SSH session on it (kept with the connection, so that further
// URLs to the same server and user skip the handshake and the login), then
// the protocol's own transfer.
#include <algorithm>
#include <memory>

#include "core/transfer.h"
#include "net/connector.h"
#include "proto/ssh/engines.h"
#include "proto/ssh/ssh.h"
#include "proto/ssh/libssh2_calls.h"

namespace zarn {
namespace ssh {
namespace {

constexpr auto kTickEvery = std::chrono::milliseconds(250);

// Everything a logged-in session was checked and authenticated with: a
// later transfer may only use the session when all of it is the same.
struct SessionTerms {
  Login login;
  OptText private_key;
  OptText public_key;
  OptText passphrase;
  OptText host_md5;
  OptText known_hosts;
  bool verify = true;
  long auth_types = 0;

  static SessionTerms of(const Transfer& t, const Login& login) {
    const Options& o = t.opts;
    return {login,      o.ssh_private_keyfile,     o.ssh_public_keyfile, o.keypasswd,
            o.ssh_host_public_key_md5, o.ssh_knownhosts, o.ssl_verifypeer, o.ssh_auth_types};
  }
  bool operator==(const SessionTerms& other) const {
    return login.user == other.login.user && login.password == other.login.password &&
           login.has_password == other.login.has_password &&
           private_key == other.private_key && public_key == other.public_key &&
           passphrase == other.passphrase && host_md5 == other.host_md5 &&
           known_hosts == other.known_hosts && verify == other.verify &&
           auth_types == other.auth_types;
  }
};

// The session as the connection keeps it between transfers.
class SessionState : public net::ConnectionState {
 public:
  SessionState(net::Connection& conn, SessionTerms terms)
      : session(conn), terms(std::move(terms)) {}
  Session session;
  SessionTerms terms;
};

ZARNcode open_session(const ProtocolHandler& self, Transfer& t, const Login& login,
                      net::Lease& lease) {
  net::Endpoint endpoint;
  if (ZARNcode rc = net::endpoint_for(t, self, endpoint)) return rc;
  endpoint.key_extra = login.user;
  net::Route route;
  if (ZARNcode rc = net::choose_route(t, endpoint, false, route)) return rc;
  const SessionTerms terms = SessionTerms::of(t, login);
  for (bool fresh = false;; fresh = true) {
    if (ZARNcode rc = net::acquire(t, self, endpoint, route, lease, fresh)) return rc;
    if (!lease.reused()) break;
    SessionState* kept = lease.state<SessionState>();
    if (kept && kept->terms == terms) {
      kept->session.serve(t);
      t.infof("Reusing the SSH session to %s as %s", endpoint.host.c_str(), login.user.c_str());
      t.mark_appconnect();
      return ZARNE_OK;
    }
    // Logged in or checked under other terms: this transfer needs its own.
    lease.discard();
  }
  auto state = std::make_unique<SessionState>(lease.conn(), terms);
  Session& session = state->session;
  lease.set_state(std::move(state));
  return session.start(t, endpoint.host, endpoint.port, login);
}

ZARNcode perform(const ProtocolHandler& self, Transfer& t) {
  std::string why;
  if (!libssh2_ready(why)) {
    return t.failf(ZARNE_FAILED_INIT, "SCP and SFTP need libssh2, which is unusable: %s",
                   why.c_str());
  }
  RemotePath remote;
  std::string error;
  if (!decode_remote_path(t.url.path, remote, error)) {
    return t.failf(ZARNE_URL_MALFORMAT, "Bad remote path in the URL: %s", error.c_str());
  }
  Login login;
  if (ZARNcode rc = login_for(t, t.url.host, login)) return rc;
  net::Lease lease;
  if (ZARNcode rc = open_session(self, t, login, lease)) {
    net::release(t, lease, false);
    return rc;
  }
  Session& session = lease.state<SessionState>()->session;
  t.mark_pretransfer();
  ZARNcode rc = self.protocol_bit == ZARNPROTO_SFTP ? sftp_transfer(t, session, remote)
                                                   : scp_transfer(t, session, remote);
  // After a refusal the session is as sound as after a success.
  bool sound = rc == ZARNE_OK || rc == ZARNE_QUOTE_ERROR || rc == ZARNE_REMOTE_FILE_NOT_FOUND ||
               rc == ZARNE_REMOTE_ACCESS_DENIED || rc == ZARNE_RANGE_ERROR ||
               rc == ZARNE_BAD_DOWNLOAD_RESUME || rc == ZARNE_REMOTE_FILE_EXISTS;
  net::release(t, lease, sound);
  return rc;
}

void disconnect(Transfer& t, net::Connection& conn) {
  if (auto* state = dynamic_cast<SessionState*>(conn.state.get())) {
    state->session.serve(t);
    state->session.close(t);
  }
}

}  // namespace

ZARNcode FlowControl::tick_when_due() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_tick_ < kTickEvery) return ZARNE_OK;
  last_tick_ = now;
  return t_.tick();
}

ZARNcode FlowControl::before_receive() {
  if (int hold = t_.recv_hold_ms(); hold > 0) {
    if (ZARNcode rc = t_.idle(hold)) return rc;
  }
  return tick_when_due();
}

size_t FlowControl::receive_chunk(size_t full) const {
  return t_.opts.max_recv_speed > 0 ? std::min(full, t_.buffer_size()) : full;
}

size_t FlowControl::send_chunk(size_t full) const {
  return t_.opts.max_send_speed > 0 ? std::min(full, t_.buffer_size()) : full;
}

ZARNcode FlowControl::before_send() {
  if (int hold = t_.send_hold_ms(); hold > 0) {
    if (ZARNcode rc = t_.idle(hold)) return rc;
  }
  return tick_when_due();
}

}  // namespace ssh

const ProtocolHandler scp_handler = {"scp", ZARNPROTO_SCP, 22, kHandlerReusesConnections,
                                     &ssh::perform, &ssh::disconnect};
const ProtocolHandler sftp_handler = {"sftp", ZARNPROTO_SFTP, 22, kHandlerReusesConnections,
                                      &ssh::perform, &ssh::disconnect};

}  // namespace zarn
