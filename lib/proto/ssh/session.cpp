/*
 * Runs an SSH session with libssh2 in non-blocking mode over the connection's own filter stack.
 * The library's send and receive callbacks find the Session through its abstract pointer and pass
 * bytes to the top filter, on behalf of the Transfer in serving_. Starting goes through handshake,
 * host key check and login in that order, and the SFTP channel and login directory are fetched on
 * first use and then kept. close() does the network part of the ending under a short deadline,
 * while the destructor only releases memory.
 */
#include "proto/ssh/session.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/transfer.h"
#include "net/connection.h"
#include "net/filter.h"
#include "proto/ssh/host_fingerprint.h"
#include "proto/ssh/known_hosts.h"
#include "util/netrc.h"
#include "util/read_file.h"
#include "proto/ssh/libssh2_calls.h"

namespace zarn::ssh {
namespace {

constexpr size_t kKnownHostsLimit = 4 * 1024 * 1024;
// A goodbye is a courtesy: it may not hold the transfer up for long.
constexpr long kCloseBudgetMs = 1000;

// The host-key algorithms that produce keys of a known_hosts key type.
std::string algorithms_for(const std::string& key_type) {
  // One RSA key can sign with several algorithms, and known_hosts records only the key type, so
  // the one type stands for three names.
  if (key_type == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  return key_type;
}

// libssh2 hands a callback the address of its abstract pointer, which start() set to the Session.
Session& owner(void** abstract) { return *static_cast<Session*>(*abstract); }

// Keyboard-interactive login: every prompt that does not echo is taken to
// ask for the password.
LIBSSH2_USERAUTH_KBDINT_RESPONSE_FUNC(answer_prompts) {
  (void)name;
  (void)name_len;
  (void)instruction;
  (void)instruction_len;
  const Session* self = &owner(abstract);
  for (int i = 0; i < num_prompts; ++i) {
    const std::string answer = prompts[i].echo ? std::string() : self->password_for_prompts();
    // libssh2 releases the answers with free().
    responses[i].text = static_cast<char*>(std::malloc(answer.size() + 1));
    // Without memory the answer stays empty with length 0, and the login is left to fail at the
    // server.
    if (!responses[i].text) {
      responses[i].length = 0;
      continue;
    }
    // The copy includes the terminating NUL, but the length below does not count it.
    std::memcpy(responses[i].text, answer.c_str(), answer.size() + 1);
    responses[i].length = static_cast<unsigned int>(answer.size());
  }
}

LIBSSH2_SEND_FUNC(send_through) {
  (void)socket;
  (void)flags;
  // The result follows libssh2's callback convention: a byte count, or a negative errno value,
  // with -EAGAIN for "try later".
  return owner(abstract).send_bytes(buffer, length);
}

LIBSSH2_RECV_FUNC(receive_through) {
  (void)socket;
  (void)flags;
  return owner(abstract).receive_bytes(buffer, length);
}

bool offers(const std::string& methods, const char* method) {
  size_t at = 0;
  const size_t length = std::strlen(method);
  // Compares whole items of a comma-separated list, so "key" is not found in "publickey,password".
  // For "password" the first item ends at 9, the next starts at 10 and ends at 18, and its 8
  // characters match.
  while (at <= methods.size()) {
    size_t comma = methods.find(',', at);
    size_t end = comma == std::string::npos ? methods.size() : comma;
    if (end - at == length && methods.compare(at, length, method) == 0) return true;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return false;
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// True for a regular file, also through a symbolic link. Permission to open it is not tested; that
// shows only when libssh2 loads the key.
bool readable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ZARNcode login_for(Transfer& t, const std::string& host, Login& out) {
  // Sources are tried in a fixed order: the user option, then the URL, then netrc for what is
  // still lacking. A name from the first two is never replaced by the netrc one.
  const Options& o = t.opts;
  bool named = false;
  if (o.userpwd) {
    // "user:password"; login options after a ";" mean nothing to SSH.
    const std::string& text = *o.userpwd;
    size_t colon = text.find(':');
    // A missing separator gives npos, the largest value, so min() picks whichever comes first or
    // the whole text. "joe;x:pw" gives user "joe" and password "pw"; "joe:a:b" keeps "a:b" as the
    // password.
    out.user = text.substr(0, std::min(colon, text.find(';')));
    out.has_password = colon != std::string::npos;
    if (out.has_password) out.password = text.substr(colon + 1);
    named = true;
  } else if (t.url.has_user) {
    out = {t.url.user, t.url.password, t.url.has_password};
    named = true;
  }
  // A password that is already known, even an empty one, makes the file irrelevant, so it is not
  // opened.
  if (o.netrc != ZARN_NETRC_IGNORED && !out.has_password) {
    std::string path = o.netrc_file ? *o.netrc_file : netrc_default_path();
    NetrcCredentials found;
    std::string error;
    NetrcStatus status = netrc_lookup(path, host, named ? out.user : "", found, error);
    if (status == NetrcStatus::found) {
      if (!named && found.has_login) out.user = found.login;
      if (found.has_password) {
        out.password = found.password;
        out.has_password = true;
      }
      named = named || found.has_login;
    } else if (o.netrc == ZARN_NETRC_REQUIRED && status != NetrcStatus::not_found) {
      // Only a file that cannot be used fails here. One that merely has no entry for the host
      // passes, and the login is judged on the name found so far.
      return t.failf(ZARNE_LOGIN_DENIED, "Cannot use the netrc file %s%s%s", path.c_str(),
                     error.empty() ? "" : ": ", error.c_str());
    }
  }
  if (!named || out.user.empty()) {
    return t.failf(ZARNE_LOGIN_DENIED,
                   "No user name for the SSH login to %s: give one in the URL or with -u",
                   host.c_str());
  }
  return ZARNE_OK;
}

Session::~Session() {
  // No network here: close() said goodbye when there was time for it, and
  // whatever libssh2 still wants to send now goes nowhere.
  detached_ = true;
  // Freeing can still call send_through(). With detached_ set, send_bytes() returns before it
  // touches conn_ or serving_.
  if (session_) libssh2_session_free(session_);
}

namespace {

// Translates a filter's result for libssh2. All the "want" states become -EAGAIN, because wait()
// later works out the direction from the session itself. A closed connection becomes 0, and an
// error becomes -ECONNRESET whatever its cause.
long io_result(const net::IoResult& result) {
  switch (result.status) {
    case net::IoStatus::ok: return static_cast<long>(result.bytes);
    case net::IoStatus::want_read:
    case net::IoStatus::want_write:
    case net::IoStatus::want_read_or_write:
    case net::IoStatus::want_wake: return -EAGAIN;
    case net::IoStatus::closed: return 0;
    case net::IoStatus::error: break;
  }
  return -ECONNRESET;
}

}  // namespace

long Session::send_bytes(const void* data, size_t length) {
  if (detached_ || !serving_) return -ENOTCONN;
  return io_result(conn_->top().send(*serving_, static_cast<const char*>(data), length));
}

long Session::receive_bytes(void* buffer, size_t length) {
  if (detached_ || !serving_) return -ENOTCONN;
  return io_result(conn_->top().recv(*serving_, static_cast<char*>(buffer), length));
}

bool Session::would_block() const {
  // Calls that return a pointer give null both for "would block" and for failure; the session's
  // last error number tells the two apart.
  return session_ && libssh2_session_last_errno(session_) == LIBSSH2_ERROR_EAGAIN;
}

ZARNcode Session::wait(Transfer& t) {
  int directions = libssh2_session_block_directions(session_);
  bool readable = (directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0;
  bool writable = (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
  // With no direction named, waiting for neither would have nothing to wake it, so input is
  // assumed.
  if (!readable && !writable) readable = true;
  // Bytes a layer already holds need no wait.
  if (readable && conn_->data_pending()) return ZARNE_OK;
  return conn_->wait_for(t, readable, writable);
}

std::string Session::last_error() const {
  if (!session_) return {};
  char* message = nullptr;
  int length = 0;
  // The last argument, 0, leaves the message in libssh2's hands, so it is copied here and must not
  // be freed.
  libssh2_session_last_error(session_, &message, &length, 0);
  return message && length > 0 ? std::string(message, static_cast<size_t>(length)) : "";
}

ZARNcode Session::fail(Transfer& t, ZARNcode code, const std::string& what) const {
  std::string why = last_error();
  if (why.empty()) return t.failf(code, "%s", what.c_str());
  return t.failf(code, "%s: %s", what.c_str(), why.c_str());
}

ZARNcode Session::start(Transfer& t, const std::string& host, int port, const Login& login) {
  // Set before anything else because the callbacks answer -ENOTCONN without it.
  serving_ = &t;
  session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
  if (!session_) return t.failf(ZARNE_FAILED_INIT, "Cannot create an SSH session");
  // From here on calls return "would block" instead of waiting, which is why the network calls in
  // this class go through repeat() or repeat_for(). The callbacks must be in place before the
  // handshake sends its first byte.
  libssh2_session_set_blocking(session_, 0);
  libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_SEND,
                               reinterpret_cast<void*>(&send_through));
  libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_RECV,
                               reinterpret_cast<void*>(&receive_through));
  if (ZARNcode rc = handshake(t, host, port)) return rc;
  // The host key is checked before authenticate(), so no password goes to a server that failed the
  // check.
  if (ZARNcode rc = verify_host(t, host, port)) return rc;
  if (ZARNcode rc = authenticate(t, login)) return rc;
  t.mark_appconnect();
  return ZARNE_OK;
}

void Session::prefer_known_key_types(Transfer& t, const std::string& host, int port) {
  std::string text;
  // This is only a preference, so a problem on the way returns quietly and leaves libssh2's own
  // order in force. Without it a server with several keys could show one of a type not on file,
  // and check_known_hosts() would refuse a host that is listed.
  if (read_whole_file(*t.opts.ssh_knownhosts, kKnownHostsLimit, text) != ReadStatus::ok) return;
  std::vector<std::string> types = known_key_types(text, host, port);
  if (types.empty()) return;
  std::string wanted;
  for (const std::string& type : types) wanted += (wanted.empty() ? "" : ",") + algorithms_for(type);
  // Only names this libssh2 knows go into the preference: it drops unknown
  // ones with overlapping copies. The known types first, then the others.
  const char** supported = nullptr;
  int count = libssh2_session_supported_algs(session_, LIBSSH2_METHOD_HOSTKEY, &supported);
  if (count <= 0) return;
  std::string first;
  std::string rest;
  // Splits the supported names in two and keeps their order. With only ssh-rsa on file and
  // ssh-ed25519, rsa-sha2-512 and ssh-rsa supported, the preference becomes
  // "rsa-sha2-512,ssh-rsa,ssh-ed25519".
  for (int i = 0; i < count; ++i) {
    std::string& list = offers(wanted, supported[i]) ? first : rest;
    list += (list.empty() ? "" : ",") + std::string(supported[i]);
  }
  // The array belongs to the caller and goes back through libssh2's allocator; the names were
  // copied into the two strings before.
  libssh2_free(session_, supported);
  if (first.empty()) return;  // nothing on file this build can ask for
  const std::string preference = rest.empty() ? first : first + "," + rest;
  t.infof("Asking for the host key types on file first: %s", preference.c_str());
  if (libssh2_session_method_pref(session_, LIBSSH2_METHOD_HOSTKEY, preference.c_str()) != 0) {
    t.infof("Host key preference '%s' not taken: %s", preference.c_str(), last_error().c_str());
  }
}

ZARNcode Session::handshake(Transfer& t, const std::string& host, int port) {
  const Options& o = t.opts;
  // A pinned fingerprint or disabled checking means known_hosts will not be consulted, so its key
  // types do not matter. The preference has to be set before the handshake, which negotiates the
  // key type.
  if (o.ssh_knownhosts && o.ssl_verifypeer && !o.ssh_host_public_key_md5) {
    prefer_known_key_types(t, host, port);
  }
  conn_->set_phase_deadline(Deadline::after_ms(t.connect_budget_ms()), "SSH handshake");
  long rc = 0;
  ZARNcode waited =
      repeat(t, *this, [&] { return libssh2_session_handshake(session_, conn_->fd()); }, rc);
  // Cleared before the results are looked at, so that neither a failure nor a success leaves the
  // handshake deadline on the connection.
  conn_->clear_phase_deadline();
  if (waited) return waited;
  if (rc != 0) return fail(t, ZARNE_SSH, "SSH handshake with " + host + " failed");
  t.infof("SSH session to %s: key exchange %s, host key %s, cipher %s, MAC %s", host.c_str(),
          libssh2_session_methods(session_, LIBSSH2_METHOD_KEX),
          libssh2_session_methods(session_, LIBSSH2_METHOD_HOSTKEY),
          libssh2_session_methods(session_, LIBSSH2_METHOD_CRYPT_SC),
          libssh2_session_methods(session_, LIBSSH2_METHOD_MAC_SC));
  return ZARNE_OK;
}

ZARNcode Session::verify_host(Transfer& t, const std::string& host, int port) {
  const Options& o = t.opts;
  size_t length = 0;
  int type = 0;
  // Both pointers refer to memory the session owns. The fingerprint is turned into text and the
  // key is copied into a vector before use elsewhere.
  const char* key = libssh2_session_hostkey(session_, &length, &type);
  const char* md5 = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_MD5);
  if (!key || !md5) return fail(t, ZARNE_SSH, "The server sent no usable host key");
  const auto* digest = reinterpret_cast<const unsigned char*>(md5);
  const std::string fingerprint = md5_hex(digest);
  // A pinned fingerprint names exactly one key: it decides on its own.
  if (o.ssh_host_public_key_md5) {
    if (!md5_fingerprint_matches(*o.ssh_host_public_key_md5, digest)) {
      return t.failf(ZARNE_SSL_CACERT,
                     "The host key of %s has the MD5 fingerprint %s, not the expected %s",
                     host.c_str(), fingerprint.c_str(), o.ssh_host_public_key_md5->c_str());
    }
    t.infof("The host key's MD5 fingerprint %s is the expected one", fingerprint.c_str());
    return ZARNE_OK;
  }
  if (!o.ssl_verifypeer) {
    t.infof("Not checking the host key of %s (MD5 %s): verification is turned off", host.c_str(),
            fingerprint.c_str());
    return ZARNE_OK;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(key);
  return check_known_hosts(t, host, port, std::vector<unsigned char>(bytes, bytes + length));
}

ZARNcode Session::check_known_hosts(Transfer& t, const std::string& host, int port,
                                    const std::vector<unsigned char>& key) {
  const Options& o = t.opts;
  const std::string type = key_type_of_blob(key);
  const std::string name = known_hosts_name(host, port);
  if (!o.ssh_knownhosts) {
    return t.failf(ZARNE_SSL_CACERT,
                   "Cannot verify the %s host key of %s: no known_hosts file and no fingerprint "
                   "given (name the expected key's MD5, or turn verification off)",
                   type.c_str(), name.c_str());
  }
  const std::string& file = *o.ssh_knownhosts;
  std::string text;
  ReadStatus read = read_whole_file(file, kKnownHostsLimit, text);
  // A missing file is not an error yet: it goes on with empty text, so the user gets the message
  // with the fingerprint rather than one about reading.
  if (read != ReadStatus::ok && read != ReadStatus::missing) {
    return t.failf(ZARNE_SSL_CACERT, "Cannot read the known hosts file %s", file.c_str());
  }
  KnownHostVerdict verdict = check_known_host(text, host, port, key);
  switch (verdict.status) {
    case KnownHostStatus::kMatch:
      t.infof("Host key of %s (%s) found in %s line %zu", name.c_str(), type.c_str(), file.c_str(),
              verdict.line);
      return ZARNE_OK;
    case KnownHostStatus::kMismatch:
      // A different type on file means this key was never compared with its own kind, so the
      // message speaks of a key not offered instead of a changed one.
      if (verdict.listed_type != type) {
        return t.failf(ZARNE_PEER_FAILED_VERIFICATION,
                       "The server %s showed its %s host key, but %s line %zu records a %s key "
                       "for it, which it did not offer",
                       name.c_str(), type.c_str(), file.c_str(), verdict.line,
                       verdict.listed_type.c_str());
      }
      return t.failf(ZARNE_PEER_FAILED_VERIFICATION,
                     "The %s host key of %s does not match the %s key recorded for it in %s "
                     "line %zu: the key has changed, or someone is in the middle",
                     type.c_str(), name.c_str(), verdict.listed_type.c_str(), file.c_str(),
                     verdict.line);
    case KnownHostStatus::kRevoked:
      return t.failf(ZARNE_SSL_CACERT, "The %s host key of %s is marked revoked in %s line %zu",
                     type.c_str(), name.c_str(), file.c_str(), verdict.line);
    case KnownHostStatus::kUnknown:
      break;
  }
  // Reached only for an unknown host. It is refused and nothing is added to the file; the message
  // carries what the user needs to decide.
  return t.failf(ZARNE_SSL_CACERT,
                 "The host %s is not in %s; its %s key has the MD5 fingerprint %s. Add the key "
                 "to the file, name the fingerprint, or turn verification off",
                 name.c_str(), file.c_str(), type.c_str(),
                 md5_hex(reinterpret_cast<const unsigned char*>(
                             libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_MD5)))
                     .c_str());
}

ZARNcode Session::authenticate(Transfer& t, const Login& login) {
  // The keyboard callback receives nothing but the Session, so the credentials have to be kept in
  // it for the length of the login.
  user_ = login.user;
  password_ = login.password;
  char* methods = nullptr;
  ZARNcode waited = repeat_for(t, *this, [&] {
    return libssh2_userauth_list(session_, user_.c_str(), static_cast<unsigned>(user_.size()));
  }, methods);
  if (waited) return waited;
  // A null list has two meanings. Asking for it is itself a login attempt with the method "none",
  // and a server that accepts that has nothing to list.
  if (!methods) {
    if (libssh2_userauth_authenticated(session_)) {
      t.infof("The server let %s in without authentication", user_.c_str());
      return ZARNE_OK;
    }
    return fail(t, ZARNE_SSH, "Cannot get the server's login methods");
  }
  // Copied because the returned string is libssh2's own and later calls may overwrite it.
  offered_ = methods;
  t.infof("Login methods the server offers: %s", offered_.c_str());
  bool done = false;
  std::string key_problem;
  const long allowed = t.opts.ssh_auth_types;
  // Each attempt needs both the option's permission and the server's offer. A refusal leaves
  // `done` false and returns ZARNE_OK, so the next method gets its turn; another code, such as a
  // failed wait, ends the login at once.
  if ((allowed & ZARNSSH_AUTH_PUBLICKEY) && offers(offered_, "publickey")) {
    if (ZARNcode rc = try_public_keys(t, done, key_problem)) return rc;
  }
  if (!done && (allowed & ZARNSSH_AUTH_PASSWORD) && offers(offered_, "password")) {
    if (ZARNcode rc = try_password(t, login, done)) return rc;
  }
  if (!done && (allowed & ZARNSSH_AUTH_KEYBOARD) && offers(offered_, "keyboard-interactive")) {
    if (ZARNcode rc = try_keyboard(t, login, done)) return rc;
  }
  if (done) return ZARNE_OK;
  // A key that could not be used locally explains more than the list of methods, so it is
  // preferred in the message.
  if (!key_problem.empty()) {
    return t.failf(ZARNE_LOGIN_DENIED, "Login as %s denied: %s", user_.c_str(),
                   key_problem.c_str());
  }
  return t.failf(ZARNE_LOGIN_DENIED,
                 "Login as %s denied: no allowed method succeeded (the server offers %s)",
                 user_.c_str(), offered_.c_str());
}

ZARNcode Session::try_public_keys(Transfer& t, bool& done, std::string& key_problem) {
  const Options& o = t.opts;
  std::vector<std::string> keys;
  // A key file named in the options is the only one tried. Otherwise the usual files under ~/.ssh
  // are collected, skipping absent ones, and with HOME unset the list stays empty.
  if (o.ssh_private_keyfile) {
    keys.push_back(*o.ssh_private_keyfile);
  } else {
    const std::string home = home_directory();
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
      std::string path = home + "/.ssh/" + name;
      if (!home.empty() && readable_file(path)) keys.push_back(path);
    }
  }
  // With a null public key libssh2 derives it from the private key file.
  const char* public_key = o.ssh_public_keyfile ? o.ssh_public_keyfile->c_str() : nullptr;
  const char* passphrase = o.keypasswd ? o.keypasswd->c_str() : nullptr;
  for (const std::string& key : keys) {
    long rc = 0;
    ZARNcode waited = repeat(t, *this, [&] {
      return libssh2_userauth_publickey_fromfile_ex(session_, user_.c_str(),
                                                    static_cast<unsigned>(user_.size()),
                                                    public_key, key.c_str(), passphrase);
    }, rc);
    if (waited) return waited;
    if (rc == 0) {
      t.infof("Logged in as %s with the key %s", user_.c_str(), key.c_str());
      done = true;
      return ZARNE_OK;
    }
    // These codes are kept apart from a server refusal, since the user has to mend something on
    // this side. With several such keys, the last one is reported.
    if (rc == LIBSSH2_ERROR_FILE || rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED ||
        rc == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED) {
      // The key never reached the server: unreadable, or a wrong pass phrase.
      key_problem = "the private key " + key + " cannot be used (" +
                    (passphrase ? "wrong pass phrase, or " : "it needs a pass phrase, or ") +
                    "the file is unreadable): " + last_error();
      t.infof("%s", key_problem.c_str());
    } else {
      t.infof("The server refused the key %s: %s", key.c_str(), last_error().c_str());
    }
  }
  return ZARNE_OK;
}

ZARNcode Session::try_password(Transfer& t, const Login& login, bool& done) {
  // Without a password there is nothing to try, and `done` stays false. An empty password that was
  // given is still sent.
  if (!login.has_password) return ZARNE_OK;
  long rc = 0;
  ZARNcode waited = repeat(t, *this, [&] {
    return libssh2_userauth_password_ex(session_, user_.c_str(),
                                        static_cast<unsigned>(user_.size()),
                                        password_.c_str(),
                                        static_cast<unsigned>(password_.size()), nullptr);
  }, rc);
  if (waited) return waited;
  done = rc == 0;
  if (done) t.infof("Logged in as %s with a password", user_.c_str());
  else t.infof("Password login as %s refused", user_.c_str());
  return ZARNE_OK;
}

ZARNcode Session::try_keyboard(Transfer& t, const Login& login, bool& done) {
  // The password itself is not passed below: answer_prompts() fetches it from the Session while
  // this call runs.
  if (!login.has_password) return ZARNE_OK;
  long rc = 0;
  ZARNcode waited = repeat(t, *this, [&] {
    return libssh2_userauth_keyboard_interactive_ex(
        session_, user_.c_str(), static_cast<unsigned>(user_.size()), &answer_prompts);
  }, rc);
  if (waited) return waited;
  done = rc == 0;
  if (done) t.infof("Logged in as %s by keyboard-interactive", user_.c_str());
  else t.infof("Keyboard-interactive login as %s refused", user_.c_str());
  return ZARNE_OK;
}

ZARNcode Session::sftp(Transfer& t, LIBSSH2_SFTP*& out) {
  // The channel is opened once and shared by later callers. It stays the Session's, so a caller
  // must not shut it down; close() does that.
  if (!sftp_) {
    ZARNcode waited = repeat_for(t, *this, [&] { return libssh2_sftp_init(session_); }, sftp_);
    if (waited) return waited;
    if (!sftp_) return fail(t, ZARNE_SSH, "Cannot start the SFTP subsystem");
  }
  out = sftp_;
  return ZARNE_OK;
}

ZARNcode Session::home(Transfer& t, std::string& out) {
  if (home_.empty()) {
    LIBSSH2_SFTP* channel = nullptr;
    if (ZARNcode rc = sftp(t, channel)) return rc;
    char path[4096];
    long rc = 0;
    // Resolving "." gives the directory the server starts the login in. The result is a length, so
    // the text is taken by that count and not by a terminator, and an empty answer is treated as a
    // failure.
    ZARNcode waited = repeat(t, *this, [&] {
      return libssh2_sftp_symlink_ex(channel, ".", 1, path, sizeof path - 1,
                                     LIBSSH2_SFTP_REALPATH);
    }, rc);
    if (waited) return waited;
    if (rc <= 0) return fail(t, ZARNE_SSH, "Cannot find the login directory");
    home_.assign(path, static_cast<size_t>(rc));
  }
  out = home_;
  return ZARNE_OK;
}

void Session::close(Transfer& t) {
  // Nothing to say goodbye to if start() never created a session.
  if (!session_) return;
  conn_->set_phase_deadline(Deadline::after_ms(kCloseBudgetMs), "SSH goodbye");
  long rc = 0;
  if (sftp_) {
    // ZARNE_OK means the call ran to its end, whatever it returned in `rc`. If the wait failed,
    // sftp_ stays set and the disconnect below is skipped, so one budget of 1000 ms covers both
    // steps and a stalled server is not waited for twice.
    if (repeat(t, *this, [&] { return libssh2_sftp_shutdown(sftp_); }, rc) == ZARNE_OK) {
      sftp_ = nullptr;
    }
  }
  if (!sftp_) {
    repeat(t, *this, [&] {
      return libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION,
                                           "Transfer done", "");
    }, rc);
  }
  conn_->clear_phase_deadline();
}

}  // namespace zarn::ssh
