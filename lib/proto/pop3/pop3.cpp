/*
 * Runs one POP3 transfer over a leased connection. On a fresh connection it reads the greeting,
 * asks for the capabilities, turns on TLS if wanted and logs in; then it sends a single command,
 * taken from the URL path or the custom request, and streams a multi-line answer to the transfer.
 * The state object attached to the lease marks those opening steps as done, so a reused connection
 * goes straight to the command. Status lines and bodies come through one channel, so a reply has
 * to be consumed in full before the next command goes out.
 */
#include "proto/pop3/pop3.h"

#include <string>
#include <vector>

#include "auth/sasl_exchange.h"
#include "core/transfer.h"
#include "net/connector.h"
#include "net/line_channel.h"
#include "net/login_session.h"
#include "net/starttls.h"
#include "proto/pop3/pop3_codec.h"
#include "util/strings.h"
#include "util/url.h"
#include "util/openssl_calls.h"  // last: routes OpenSSL calls through the lazy table

namespace zarn {

namespace pop3 {

namespace {

// Its presence on the lease tells run() that greeting, TLS and login are behind us. tls is true
// for an endpoint encrypted from the start and after a successful STLS.
struct Pop3State final : net::ConnectionState {
  bool tls = false;
};

// What CAPA told (RFC 2449); an old server without CAPA offers USER only.
struct Capabilities {
  bool stls = false;
  bool user = true;
  unsigned sasl = 0;
  std::string sasl_text;
};

// The most one read in body() takes; a line or the end marker may straddle two reads, as the
// decoder keeps its state between them.
constexpr size_t kBodyChunk = 64 * 1024;

// The message number of the URL path ("/3"), empty for the whole box.
ZARNcode message_of(Transfer& t, std::string& out) {
  std::string_view path = t.url.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!percent_decode(path, out)) return t.failf(ZARNE_URL_MALFORMAT, "Malformed escape in the POP3 URL path");
  // It becomes part of a command line: no escaped line breaks.
  if (out.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return t.failf(ZARNE_URL_MALFORMAT, "The POP3 URL path holds a line break or NUL");
  return ZARNE_OK;
}

// Commands whose +OK starts a dot-terminated body (RFC 1939, 2449).
bool multiline(std::string_view command) {
  // With no blank, find() gives npos and the verb is the whole line. "LIST 2" has a verb of 4
  // characters in a line of 6, so it has an argument and its reply is a single line; a bare "LIST"
  // brings a body.
  std::string_view verb = command.substr(0, command.find(' '));
  bool has_argument = verb.size() < command.size();
  if (iequals(verb, "RETR") || iequals(verb, "TOP") || iequals(verb, "CAPA")) return true;
  return (iequals(verb, "LIST") || iequals(verb, "UIDL")) && !has_argument;
}

// MD5 over the greeting's timestamp, angle brackets included, directly followed by the password,
// as 32 lower-case hex digits; empty if the digest call fails.
std::string apop_digest(const std::string& timestamp, const std::string& password) {
  std::string data = timestamp + password;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, EVP_md5(), nullptr) != 1) return {};
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

class Session {
 public:
  Session(Transfer& t, const net::Endpoint& endpoint, net::Lease& lease)
      : t_(t), endpoint_(endpoint), lease_(lease), channel_(lease.conn()) {}
  ZARNcode run(const auth::Login& login);

  // Succeeds on -ERR too, so callers have to look at out.kind; only a failed read or a line that
  // is no POP3 status is an error here.
  ZARNcode status(Status& out, const char* what) {
    std::string line;
    if (ZARNcode rc = net::read_reply_line(t_, channel_, line, what)) return rc;
    out = parse_status(line);
    if (out.kind == Status::malformed) {
      // After an unreadable reply nobody knows where the next one starts, so the connection must
      // not be reused.
      lease_->keep_alive = false;
      return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "Not a POP3 reply to %s: %s", what, out.text.c_str());
    }
    return ZARNE_OK;
  }
  ZARNcode command(const std::string& line, Status& out, const char* what) {
    if (ZARNcode rc = channel_.send_line(t_, line)) return rc;
    return status(out, what);
  }
  net::LineChannel& channel() { return channel_; }

 private:
  ZARNcode greet(std::string& timestamp);
  ZARNcode capabilities(Capabilities& caps);
  ZARNcode secure(Pop3State& state, Capabilities& caps);
  ZARNcode login(const auth::Login& login, const Capabilities& caps, const std::string& timestamp);
  ZARNcode user_pass(const auth::Login& login);
  ZARNcode body(bool deliver);
  ZARNcode transfer();

  Transfer& t_;
  const net::Endpoint& endpoint_;
  net::Lease& lease_;
  net::LineChannel channel_;
};

class Pop3SaslWire final : public auth::SaslWire {
 public:
  explicit Pop3SaslWire(Session& session, Transfer& t) : session_(session), t_(t) {}
  // A null initial sends the mechanism alone and leaves the first response to a later send().
  ZARNcode start(const char* mechanism, const std::string* initial) override {
    std::string line = std::string("AUTH ") + mechanism;
    if (initial) line += " " + *initial;
    return session_.channel().send_line(t_, line);
  }
  ZARNcode send(const std::string& line) override { return session_.channel().send_line(t_, line); }
  ZARNcode next(Step& step, std::string& text) override {
    Status s;
    if (ZARNcode rc = session_.status(s, "the AUTH reply")) return rc;
    // status() has already turned a malformed line into an error, so what is left for failure is
    // -ERR.
    step = s.kind == Status::challenge ? Step::challenge : s.kind == Status::ok ? Step::success : Step::failure;
    text = s.kind == Status::err ? "-ERR " + s.text : s.text;
    return ZARNE_OK;
  }

 private:
  Session& session_;
  Transfer& t_;
};

ZARNcode Session::greet(std::string& timestamp) {
  Status s;
  if (ZARNcode rc = status(s, "the greeting")) return rc;
  if (s.kind != Status::ok)
    return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "The POP3 server did not greet us: %s", s.text.c_str());
  timestamp = greeting_timestamp(s.text);
  return ZARNE_OK;
}

ZARNcode Session::capabilities(Capabilities& caps) {
  // Start from the defaults, because secure() asks a second time into the same object.
  caps = Capabilities();
  Status s;
  if (ZARNcode rc = command("CAPA", s, "the CAPA reply")) return rc;
  if (s.kind != Status::ok) return ZARNE_OK;
  // A server that does answer CAPA has to list USER itself; the default of true holds only when
  // CAPA is refused.
  caps.user = false;
  std::string line;
  while (true) {
    if (ZARNcode rc = net::read_reply_line(t_, channel_, line, "the capability list")) return rc;
    if (line == ".") break;
    std::string_view word(line);
    if (iequals(word, "STLS")) caps.stls = true;
    if (iequals(word, "USER")) caps.user = true;
    if (istarts_with(word, "SASL ")) {
      caps.sasl_text = std::string(word.substr(5));
      caps.sasl = auth::sasl_parse_list(caps.sasl_text);
    }
  }
  return ZARNE_OK;
}

ZARNcode Session::secure(Pop3State& state, Capabilities& caps) {
  if (state.tls || !net::starttls_wanted(t_)) return ZARNE_OK;
  if (!caps.stls) return net::starttls_refused(t_, "it does not offer STLS");
  Status s;
  if (ZARNcode rc = command("STLS", s, "the STLS reply")) return rc;
  if (s.kind != Status::ok) return net::starttls_refused(t_, "-ERR " + s.text);
  if (ZARNcode rc = net::start_tls_after_reply(t_, lease_.conn(), channel_, net::tls_target_for(endpoint_))) return rc;
  state.tls = true;
  // What was offered before TLS came unprotected and may differ afterwards, so login() must see a
  // list fetched over the encrypted connection.
  return capabilities(caps);
}

ZARNcode Session::user_pass(const auth::Login& login) {
  Status s;
  if (ZARNcode rc = command("USER " + login.user, s, "the USER reply")) return rc;
  if (s.kind != Status::ok) return t_.failf(ZARNE_LOGIN_DENIED, "The server refused the user name: -ERR %s", s.text.c_str());
  if (ZARNcode rc = command("PASS " + login.password, s, "the PASS reply")) return rc;
  if (s.kind != Status::ok) return t_.failf(ZARNE_LOGIN_DENIED, "The server refused the login: -ERR %s", s.text.c_str());
  return ZARNE_OK;
}

// Takes the first method that fits: SASL, then APOP, then USER and PASS. A refusal by the server
// ends the login; it does not fall through to the next method.
ZARNcode Session::login(const auth::Login& login, const Capabilities& caps, const std::string& timestamp) {
  const auth::LoginPreference& pref = login.preference;
  // With no user, no bearer token and no explicit choice there is nothing to log in with, and the
  // command is sent unauthenticated.
  if (!login.has_user && login.bearer.empty() && !pref.explicit_choice) return ZARNE_OK;
  if (caps.sasl && auth::sasl_possible(login, caps.sasl)) {
    Pop3SaslWire wire(*this, t_);
    return auth::sasl_login(t_, wire, login, caps.sasl, caps.sasl_text, "pop", t_.opts.sasl_ir);
  }
  if (pref.apop && !timestamp.empty()) {
    std::string why;
    // If OpenSSL cannot be loaded no digest can be made, and APOP is passed over for the checks
    // below.
    if (openssl_ready(why)) {
      Status s;
      if (ZARNcode rc = command("APOP " + login.user + " " + apop_digest(timestamp, login.password), s, "the APOP reply"))
        return rc;
      if (s.kind != Status::ok) return t_.failf(ZARNE_LOGIN_DENIED, "APOP login refused: -ERR %s", s.text.c_str());
      return ZARNE_OK;
    }
  }
  if (pref.clear_login && caps.user) return user_pass(login);
  if (pref.sasl && caps.sasl)
    return t_.failf(ZARNE_LOGIN_DENIED, "None of the server's authentication mechanisms may be used (offered: %s)",
                    caps.sasl_text.c_str());
  return t_.failf(ZARNE_LOGIN_DENIED, "The server offers no login method the login options allow");
}

// A dot-terminated body, unstuffed, to the write function (or dropped).
ZARNcode Session::body(bool deliver) {
  BodyDecoder decoder;
  std::vector<char> buffer(kBodyChunk);
  std::string out;
  t_.mark_starttransfer();
  while (!decoder.done()) {
    size_t got = 0;
    if (ZARNcode rc = channel_.read_some(t_, buffer.data(), buffer.size(), got)) return rc;
    if (got == 0) {
      lease_->keep_alive = false;
      return t_.failf(ZARNE_PARTIAL_FILE, "The server closed the connection before the end of the message");
    }
    out.clear();
    size_t used = decoder.decode(std::string_view(buffer.data(), got), out);
    t_.debug(ZARNINFO_DATA_IN, buffer.data(), used);
    // Bytes after the end line answer nothing we asked: the dialogue is
    // out of step, so the connection is not used again.
    if (used < got) lease_->keep_alive = false;
    // Without delivery the body is still read to its end line, or its rest would be taken for the
    // reply to the next command.
    if (deliver && !out.empty())
      if (ZARNcode rc = t_.deliver_body(out.data(), out.size())) return rc;
  }
  return ZARNE_OK;
}

ZARNcode Session::transfer() {
  std::string message;
  if (ZARNcode rc = message_of(t_, message)) return rc;
  const Options& o = t_.opts;
  std::string line;
  if (o.customrequest) {
    line = *o.customrequest;
    // Request DELE with path /3 gives "DELE 3".
    if (!message.empty()) line += " " + message;
  } else if (message.empty()) {
    line = "LIST";
  } else if (o.nobody) {
    return ZARNE_OK;  // a header-only request: the message is not fetched
  } else {
    line = "RETR " + message;
  }
  t_.mark_pretransfer();
  Status s;
  if (ZARNcode rc = command(line, s, "the reply")) return rc;
  if (s.kind != Status::ok) {
    // A refused LIST or RETR counts as a missing file; with a custom command the refusal need not
    // concern a message.
    ZARNcode code = o.customrequest ? ZARNE_WEIRD_SERVER_REPLY : ZARNE_REMOTE_FILE_NOT_FOUND;
    return t_.failf(code, "%s failed: -ERR %s", line.c_str(), s.text.c_str());
  }
  if (!multiline(line)) return ZARNE_OK;
  return body(!o.nobody);
}

ZARNcode Session::run(const auth::Login& login) {
  if (!lease_.state<Pop3State>()) {
    auto state = std::make_unique<Pop3State>();
    state->tls = endpoint_.tls;
    std::string timestamp;
    Capabilities caps;
    if (ZARNcode rc = greet(timestamp)) return rc;
    if (ZARNcode rc = capabilities(caps)) return rc;
    if (ZARNcode rc = secure(*state, caps)) return rc;
    // The parameter hides the method of the same name, hence this->.
    if (ZARNcode rc = this->login(login, caps, timestamp)) return rc;
    // Attached last: had any step above failed, the lease would carry no state and perform() would
    // report a session that never got through login.
    lease_.set_state(std::move(state));
  }
  return transfer();
}

void say_goodbye(Transfer& t, net::Connection& conn) { net::send_goodbye(t, conn, "QUIT"); }

ZARNcode perform(const ProtocolHandler& self, Transfer& t) {
  auto converse = [&t](net::LoginSession& s) { return Session(t, s.endpoint, s.lease).run(s.login); };
  // DELE takes effect at QUIT: a transfer that changed the mailbox ends its
  // session rather than leaving the change pending on an idle connection.
  auto judge = [&t](ZARNcode rc, net::Lease& lease) {
    // The second value tells whether run() got through login, on this transfer or an earlier one.
    return net::SessionEnd{rc == ZARNE_OK && !t.opts.customrequest,
                           lease.state<Pop3State>() != nullptr};
  };
  return net::run_login_session(self, t, converse, judge);
}

}  // namespace

}  // namespace pop3

const ProtocolHandler pop3_handler = {"pop3", ZARNPROTO_POP3, 110, kHandlerReusesConnections, pop3::perform,
                                      pop3::say_goodbye};
const ProtocolHandler pop3s_handler = {"pop3s", ZARNPROTO_POP3S, 995,
                                       kHandlerTlsFromStart | kHandlerReusesConnections, pop3::perform,
                                       pop3::say_goodbye};

}  // namespace zarn
