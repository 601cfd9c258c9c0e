// The dialogue from the first byte to the transfer command: connection,
// greeting, TLS, login, entry path, quote commands and directories.
#include <zarn/zarn.h>

#include "auth/authenticator.h"
#include "auth/netrc_login.h"
#include "core/deadline.h"
#include "core/handler.h"
#include "core/transfer.h"
#include "proto/ftp/dialogue.h"
#include "util/strings.h"

namespace zarn::ftp {

namespace {

// What an anonymous login gives as its password: e-mail-like, as servers
// have asked of anonymous users since the early days.
constexpr const char* kAnonymousPassword = "zarn@";

// Reads the directory out of a 257 reply: the text between the first
// quote and the closing one, where a doubled quote stands for one.
bool quoted_path(std::string_view text, std::string& out) {
  const std::size_t open = text.find('"');
  if (open == std::string_view::npos) return false;
  out.clear();
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] != '"') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '"') {
      out += '"';
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

Dialogue::~Dialogue() {
  close_data();
  // A lease still held here was not released: the transfer ended in a way
  // that leaves the session in an unknown state, so it closes.
}

ZARNcode Dialogue::run() {
  if (t_.opts.krblevel) {
    return t_.failf(ZARNE_NOT_BUILT_IN,
                    "FTP Kerberos security (level \"%s\") is not supported by this build; "
                    "refusing to go on without it",
                    t_.opts.krblevel->c_str());
  }
  if (ZARNcode rc = read_target()) return rc;
  if (ZARNcode rc = connect_control()) return finish(rc);
  if (ZARNcode rc = run_quotes(t_.opts.quote)) return finish(rc);
  const bool quotes_only = t_.opts.nobody && path_.file.empty() && !t_.opts.quote.empty();
  if (!quotes_only) {
    if (ZARNcode rc = change_directories()) return finish(rc);
    ZARNcode rc = t_.opts.upload ? store() : path_.file.empty() ? list() : retrieve();
    if (rc) return finish(rc);
  }
  return finish(run_quotes(t_.opts.postquote));
}

ZARNcode Dialogue::finish(ZARNcode result) {
  close_data();
  if (lease_) net::release(t_, lease_, reusable_ && session_ && session_->has_entry_path);
  return result;
}

// ---- the target: path and credentials ------------------------------------

ZARNcode Dialogue::read_target() {
  std::string path = t_.url.path.empty() ? "/" : t_.url.path;
  const TypeCode type = strip_type_suffix(path);
  std::string error;
  if (split_remote_path(path, t_.opts.ftp_filemethod, path_, error)) {
    return t_.failf(ZARNE_URL_MALFORMAT, "%s", error.c_str());
  }
  path_.type = type;
  if (type == TypeCode::directory && !path_.file.empty()) {
    // ";type=d" lists what the last segment names.
    if (t_.opts.ftp_filemethod == ZARNFTPMETHOD_NOCWD) {
      path_.dir_text = path_.file;
    } else if (t_.opts.ftp_filemethod == ZARNFTPMETHOD_SINGLECWD && !path_.dirs.empty()) {
      path_.dirs.back() += "/" + path_.file.substr(path_.file.rfind('/') + 1);
    } else {
      path_.dirs.push_back(path_.file);
    }
    path_.file.clear();
  }
  if (t_.opts.upload && path_.file.empty()) {
    return t_.failf(ZARNE_URL_MALFORMAT, "An upload needs a file name at the end of the URL");
  }
  if (ZARNcode rc = net::endpoint_for(t_, handler_, endpoint_)) return rc;
  return read_credentials();
}

ZARNcode Dialogue::read_credentials() {
  const Options& o = t_.opts;
  bool has_password = false;
  if (o.userpwd) {
    auth::Credentials given = auth::parse_userpwd(*o.userpwd);
    user_ = given.user;
    password_ = given.password;
    has_password = o.userpwd->find(':') != std::string::npos;
  } else if (t_.url.has_user) {
    user_ = t_.url.user;
    password_ = t_.url.password;
    has_password = t_.url.has_password;
  }
  if (!has_password) {
    std::optional<NetrcCredentials> found;
    if (ZARNcode rc = auth::netrc_entry(t_, endpoint_.host, user_, found)) return rc;
    if (found) {
      if (user_.empty()) user_ = found->login;
      password_ = found->password;
    }
  }
  if (user_.empty()) user_ = "anonymous";
  if (user_ == "anonymous" && password_.empty()) password_ = kAnonymousPassword;
  return ZARNE_OK;
}

// ---- the control connection ------------------------------------------------

ZARNcode Dialogue::connect_control() {
  // A session is only reused by the same user under the same TLS wishes.
  endpoint_.key_extra = user_ + "\n" + std::to_string(t_.opts.use_ssl) + "\n" +
                        std::to_string(t_.opts.ftp_ssl_ccc);
  if (ZARNcode rc = net::choose_route(t_, endpoint_, false, route_)) return rc;
  if (ZARNcode rc = net::acquire(t_, handler_, endpoint_, route_, lease_)) return rc;
  session_ = lease_.state<Session>();
  if (!session_) {
    auto fresh = std::make_unique<Session>(lease_.conn());
    session_ = fresh.get();
    lease_.set_state(std::move(fresh));
    return start_session();
  }
  tls_control_ = session_->control_tls;
  t_.info.ftp_entry_path = session_->entry_path;
  t_.info.has_ftp_entry_path = session_->has_entry_path;
  return return_to_entry();
}

ZARNcode Dialogue::start_session() {
  tls_control_ = endpoint_.tls;
  // The greeting and the login are part of setting the connection up: a
  // server that stalls there gets the connect time-out, not for ever.
  const Deadline login_deadline = Deadline::after_ms(t_.connect_budget_ms());
  net::Connection& control = lease_.conn();
  control.set_phase_deadline(login_deadline, "the FTP login");
  if (ZARNcode rc = read_greeting()) return rc;
  if (ZARNcode rc = secure_control()) return rc;
  control.set_phase_deadline(login_deadline, "the FTP login");  // TLS set its own
  ZARNcode rc = login();
  if (!rc) rc = protect_data();
  if (!rc) rc = read_entry_path();
  if (!rc) rc = clear_control();
  control.clear_phase_deadline();
  return rc;
}

ZARNcode Dialogue::read_greeting() {
  Reply reply;
  do {
    // "120 ready in a while" comes before the real greeting.
    if (ZARNcode rc = read_reply(reply)) return rc;
  } while (reply.kind() == 1);
  if (reply.code != 220) {
    reusable_ = false;
    std::string line(reply.last_line());
    return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "The server greeted with \"%s\" instead of 220",
                    line.c_str());
  }
  return ZARNE_OK;
}

ZARNcode Dialogue::secure_control() {
  const long level = t_.opts.use_ssl;
  if (tls_control_) {
    want_tls_data_ = level != ZARNUSESSL_CONTROL;
    session_->control_tls = true;
    return ZARNE_OK;
  }
  if (level == ZARNUSESSL_NONE) return ZARNE_OK;
  Reply reply;
  for (const char* mechanism : {"AUTH TLS", "AUTH SSL"}) {
    if (ZARNcode rc = command(mechanism, reply)) return rc;
    if (reply.code == 234 || reply.code == 334) break;
  }
  if (reply.code != 234 && reply.code != 334) {
    if (level == ZARNUSESSL_TRY) {
      t_.infof("The server refused TLS; going on without it");
      return ZARNE_OK;
    }
    std::string line(reply.last_line());
    return t_.failf(ZARNE_USE_SSL_FAILED, "The server refused AUTH TLS and AUTH SSL: \"%s\"",
                    line.c_str());
  }
  if (session_->channel.buffered() != 0) {
    // Bytes after the reply came in the clear and could not have been
    // protected: someone in the path may have put them there.
    reusable_ = false;
    return t_.failf(ZARNE_WEIRD_SERVER_REPLY,
                    "The server sent more after its reply to AUTH; refusing to go on");
  }
  if (ZARNcode rc = net::start_tls(t_, lease_.conn(), net::tls_target_for(endpoint_))) {
    reusable_ = false;
    return rc;
  }
  t_.mark_appconnect();
  tls_control_ = true;
  session_->control_tls = true;
  want_tls_data_ = level != ZARNUSESSL_CONTROL;
  return ZARNE_OK;
}

ZARNcode Dialogue::login() {
  Reply reply;
  const std::string user_command = "USER " + user_;
  if (ZARNcode rc = command(user_command, reply)) return rc;
  if (reply.kind() >= 4 && t_.opts.ftp_alternative_to_user) {
    t_.infof("USER was refused; trying the alternative command");
    if (ZARNcode rc = command(*t_.opts.ftp_alternative_to_user, reply)) return rc;
  }
  switch (reply.code) {
    case 230:
      return ZARNE_OK;
    case 331:
      return send_password(password_);
    case 332:
      return send_account();
    default:
      if (reply.code == 421) reusable_ = false;
      return reply.code == 421 ? refused(ZARNE_WEIRD_SERVER_REPLY, user_command, reply)
                               : refused(ZARNE_LOGIN_DENIED, user_command, reply);
  }
}

ZARNcode Dialogue::send_password(const std::string& password) {
  Reply reply;
  const std::string pass_command = "PASS " + password;
  if (ZARNcode rc = command(pass_command, reply)) return rc;
  switch (reply.code) {
    case 230:
    case 202:
      return ZARNE_OK;
    case 332:
      return send_account();
    case 530:
      return refused(ZARNE_LOGIN_DENIED, pass_command, reply);
    default:
      return refused(reply.kind() == 4 ? ZARNE_LOGIN_DENIED : ZARNE_FTP_WEIRD_PASS_REPLY,
                     pass_command, reply);
  }
}

ZARNcode Dialogue::send_account() {
  if (!t_.opts.ftp_account) {
    return t_.failf(ZARNE_LOGIN_DENIED, "The server asks for an account (ACCT) and none was given");
  }
  Reply reply;
  const std::string acct_command = "ACCT " + *t_.opts.ftp_account;
  if (ZARNcode rc = command(acct_command, reply)) return rc;
  if (reply.kind() == 2) return ZARNE_OK;
  return refused(ZARNE_LOGIN_DENIED, acct_command, reply);
}

ZARNcode Dialogue::protect_data() {
  if (!tls_control_) return ZARNE_OK;
  Reply reply;
  if (ZARNcode rc = command("PBSZ 0", reply)) return rc;
  const std::string prot = want_tls_data_ ? "PROT P" : "PROT C";
  if (ZARNcode rc = command(prot, reply)) return rc;
  if (reply.kind() == 2) {
    session_->data_protected = want_tls_data_;
    return ZARNE_OK;
  }
  if (!want_tls_data_ || t_.opts.use_ssl == ZARNUSESSL_TRY) {
    t_.infof("The server refused %s; data goes in the clear", prot.c_str());
    want_tls_data_ = false;
    return ZARNE_OK;
  }
  return refused(ZARNE_USE_SSL_FAILED, prot, reply);
}

ZARNcode Dialogue::read_entry_path() {
  Reply reply;
  if (ZARNcode rc = command("PWD", reply)) return rc;
  std::string dir;
  if (reply.code == 257 && quoted_path(reply.last_text(), dir)) {
    session_->entry_path = dir;
    session_->has_entry_path = true;
    t_.info.ftp_entry_path = dir;
    t_.info.has_ftp_entry_path = true;
    t_.infof("Entry path is \"%s\"", dir.c_str());
  } else {
    // Without it the working directory cannot be restored for a later
    // transfer: the session is not kept.
    t_.infof("The server did not say its working directory; the connection will not be reused");
  }
  return ZARNE_OK;
}

ZARNcode Dialogue::clear_control() {
  if (t_.opts.ftp_ssl_ccc == ZARNFTPSSL_CCC_NONE || !tls_control_) return ZARNE_OK;
  Reply reply;
  if (ZARNcode rc = command("CCC", reply)) return rc;
  if (reply.kind() != 2) return refused(ZARNE_USE_SSL_FAILED, "CCC", reply);
  // Passive: wait for the server to close TLS first; active: close it first.
  const bool we_start = t_.opts.ftp_ssl_ccc == ZARNFTPSSL_CCC_ACTIVE;
  // The control connection's session stays the one to resume for data.
  if (ZARNcode rc = net::stop_tls(t_, lease_.conn(), we_start, &session_->last_data_tls)) {
    reusable_ = false;
    return rc;
  }
  tls_control_ = false;
  session_->control_tls = false;
  t_.infof("The control connection is in the clear from here on");
  return ZARNE_OK;
}

// ---- the working directory ---------------------------------------------------

ZARNcode Dialogue::return_to_entry() {
  Session& s = *session_;
  // Quote commands may move anywhere: start them from the entry path.
  const bool quotes = !t_.opts.quote.empty();
  if (!s.lost_track && !quotes && (s.dirs.empty() || s.dirs == path_.dirs)) return ZARNE_OK;
  Reply reply;
  const std::string cwd = "CWD " + s.entry_path;
  if (ZARNcode rc = command(cwd, reply)) return rc;
  if (reply.kind() != 2) return refused(ZARNE_REMOTE_ACCESS_DENIED, cwd, reply);
  s.dirs.clear();
  s.lost_track = false;
  return ZARNE_OK;
}

ZARNcode Dialogue::run_quotes(const std::vector<std::string>& commands) {
  for (const std::string& entry : commands) {
    const bool may_fail = !entry.empty() && entry.front() == '*';
    const std::string text = may_fail ? entry.substr(1) : entry;
    if (text.empty()) continue;
    session_->lost_track = true;
    Reply reply;
    if (ZARNcode rc = command(text, reply)) return rc;
    if (reply.kind() >= 4 && !may_fail) return refused(ZARNE_QUOTE_ERROR, text, reply);
  }
  return ZARNE_OK;
}

ZARNcode Dialogue::change_directories() {
  Session& s = *session_;
  if (!s.lost_track && s.dirs == path_.dirs) return ZARNE_OK;
  for (const std::string& dir : path_.dirs) {
    if (ZARNcode rc = change_directory(dir)) return rc;
  }
  return ZARNE_OK;
}

ZARNcode Dialogue::change_directory(const std::string& dir) {
  Reply reply;
  const std::string cwd = "CWD " + dir;
  if (ZARNcode rc = command(cwd, reply)) return rc;
  if (reply.kind() != 2 && t_.opts.ftp_create_missing_dirs) {
    Reply made;
    if (ZARNcode rc = command("MKD " + dir, made)) return rc;
    // Another client may have made it meanwhile: try the CWD either way.
    if (ZARNcode rc = command(cwd, reply)) return rc;
  }
  if (reply.kind() != 2) {
    session_->lost_track = true;
    return refused(ZARNE_REMOTE_ACCESS_DENIED, cwd, reply);
  }
  session_->dirs.push_back(dir);
  return ZARNE_OK;
}

void Dialogue::say_goodbye(Transfer& t, net::Connection& conn) {
  static const char kQuit[] = "QUIT\r\n";
  t.debug(ZARNINFO_HEADER_OUT, kQuit, sizeof(kQuit) - 1);
  if (conn.send_all(t, kQuit, sizeof(kQuit) - 1) != ZARNE_OK) return;
  // The 221 is not worth waiting long for.
  char buffer[512];
  size_t got = 0;
  bool ready = false;
  if (conn.wait_readable(t, 200, ready) == ZARNE_OK && ready) conn.recv_some(t, buffer, sizeof(buffer), got);
}

}  // namespace zarn::ftp
