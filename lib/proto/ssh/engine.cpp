// The run of one scp:// or sftp:// URL: the connection, the SSH session on
// it, then the protocol's own transfer.
#include <memory>

#include "core/transfer.h"
#include "net/connect.h"
#include "proto/ssh/engines.h"
#include "proto/ssh/ssh.h"
#include "proto/ssh/libssh2_calls.h"

namespace zarn {
namespace ssh {
namespace {

constexpr int kSshPort = 22;
constexpr auto kTickEvery = std::chrono::milliseconds(250);

enum class Flavor { kScp, kSftp };

ZARNcode perform(Transfer& t, Flavor flavor) {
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
  const std::string host = t.url.host;
  const int port = t.url.effective_port(kSshPort);
  Login login;
  if (ZARNcode rc = login_for(t, host, login)) return rc;

  std::unique_ptr<net::Connection> conn;
  if (ZARNcode rc = net::open_tcp(t, host, port, conn)) return rc;
  t.info.primary_ip = conn->remote_ip();
  t.info.primary_port = conn->remote().port();
  t.info.local_ip = conn->local_ip();
  t.info.local_port = conn->local().port();

  Session session(*conn);
  if (ZARNcode rc = session.start(t, host, port, login)) return rc;
  t.mark_pretransfer();
  ZARNcode rc = flavor == Flavor::kSftp ? sftp_transfer(t, session, remote)
                                        : scp_transfer(t, session, remote);
  if (rc == ZARNE_OK || rc == ZARNE_QUOTE_ERROR || rc == ZARNE_REMOTE_FILE_NOT_FOUND ||
      rc == ZARNE_REMOTE_ACCESS_DENIED) {
    session.close(t);  // the session is sound: say goodbye
  }
  return rc;
}

ZARNcode perform_scp(Transfer& t) { return perform(t, Flavor::kScp); }
ZARNcode perform_sftp(Transfer& t) { return perform(t, Flavor::kSftp); }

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

ZARNcode FlowControl::before_send() {
  if (int hold = t_.send_hold_ms(); hold > 0) {
    if (ZARNcode rc = t_.idle(hold)) return rc;
  }
  return tick_when_due();
}

}  // namespace ssh

const ProtocolHandler scp_handler = {"scp", ZARNPROTO_SCP, 22, &ssh::perform_scp};
const ProtocolHandler sftp_handler = {"sftp", ZARNPROTO_SFTP, 22, &ssh::perform_sftp};

}  // namespace zarn
