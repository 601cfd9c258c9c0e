// One SSH session over a connection the connection layer opened: the
// handshake, the host-key check, the login, and the SFTP subsystem when a
// transfer asks for it. libssh2 runs non-blocking on the connection's
// socket; whenever it would block, the session waits on the connection,
// which is where time-outs, the progress meter and pauses live.
#pragma once

#include <zarn/zarn.h>

#include <string>
#include <vector>

#include "proto/ssh/libssh2_api.h"

namespace zarn {
class Transfer;
namespace net {
class Connection;
}
}  // namespace zarn

namespace zarn::ssh {

struct Login {
  std::string user;
  std::string password;
  bool has_password = false;
};

// Who the URL, -u style credentials or netrc say the login is.
ZARNcode login_for(Transfer& t, const std::string& host, Login& out);

class Session {
 public:
  explicit Session(net::Connection& conn) : conn_(&conn) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The transfer the session works for now: its socket I/O goes through
  // the connection's layers, which report to that transfer. Set before
  // each use of a kept session.
  void serve(Transfer& t) { serving_ = &t; }

  // Handshake, host verification and login.
  ZARNcode start(Transfer& t, const std::string& host, int port, const Login& login);

  LIBSSH2_SESSION* raw() const { return session_; }
  net::Connection& connection() const { return *conn_; }
  const std::string& user() const { return user_; }

  // Waits until the socket is ready the way libssh2 last blocked on it.
  ZARNcode wait(Transfer& t);
  // True when libssh2's last failure was only "would block".
  bool would_block() const;
  // libssh2's last error text, or "" when it has none.
  std::string last_error() const;
  // Fails with `code`, the message `what` followed by libssh2's reason.
  ZARNcode fail(Transfer& t, ZARNcode code, const std::string& what) const;

  // The SFTP subsystem, started on first use and kept for the session.
  ZARNcode sftp(Transfer& t, LIBSSH2_SFTP*& out);
  // The login directory as the SFTP server names it (for "~/" paths).
  ZARNcode home(Transfer& t, std::string& out);

  // A polite disconnect that gives up rather than wait long.
  void close(Transfer& t);

  // What keyboard-interactive login answers (libssh2 calls back with it).
  const std::string& password_for_prompts() const { return password_; }
  // libssh2's socket I/O, through the connection's layers (bytes a proxy
  // tunnel holds come first) and never once the session is being freed,
  // when the descriptor may already be closed or reused.
  long send_bytes(const void* data, size_t length);
  long receive_bytes(void* buffer, size_t length);

 private:
  ZARNcode handshake(Transfer& t, const std::string& host, int port);
  ZARNcode verify_host(Transfer& t, const std::string& host, int port);
  ZARNcode check_known_hosts(Transfer& t, const std::string& host, int port,
                             const std::vector<unsigned char>& key);
  void prefer_known_key_types(Transfer& t, const std::string& host, int port);
  ZARNcode authenticate(Transfer& t, const Login& login);
  ZARNcode try_public_keys(Transfer& t, bool& done, std::string& key_problem);
  ZARNcode try_password(Transfer& t, const Login& login, bool& done);
  ZARNcode try_keyboard(Transfer& t, const Login& login, bool& done);

  net::Connection* conn_;
  bool detached_ = false;  // the socket is no longer ours to use
  Transfer* serving_ = nullptr;
  LIBSSH2_SESSION* session_ = nullptr;
  LIBSSH2_SFTP* sftp_ = nullptr;
  std::string home_;
  std::string user_;
  std::string password_;
  std::string offered_;  // the login methods the server offers
};

// Repeats a libssh2 call that returns a number until it stops saying
// "would block".
template <class Call>
ZARNcode repeat(Transfer& t, Session& s, Call call, long& result) {
  for (;;) {
    result = static_cast<long>(call());
    if (result != LIBSSH2_ERROR_EAGAIN) return ZARNE_OK;
    if (ZARNcode rc = s.wait(t)) return rc;
  }
}

// The same for calls that return a pointer and report blocking through the
// session's last error.
template <class T, class Call>
ZARNcode repeat_for(Transfer& t, Session& s, Call call, T*& result) {
  for (;;) {
    result = call();
    if (result || !s.would_block()) return ZARNE_OK;
    if (ZARNcode rc = s.wait(t)) return rc;
  }
}

}  // namespace zarn::ssh
