/*
 * Talks to an SMTP server to send a message, or to run a command such as VRFY and hand its replies
 * to the caller. perform gives net::run_login_session a function that builds a Session and runs
 * it. On a new connection run goes through greeting, EHLO, STARTTLS and login in that order, and
 * only then attaches SmtpState to the lease; a connection that has this state skips all of that
 * and gets a RSET. Uploads then go through send_message and send_data, everything else through
 * custom_command. Replies are all read by read_reply, directly, through command or through the
 * SASL wire.
 */
#include "proto/smtp/smtp.h"

#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "auth/sasl_exchange.h"
#include "core/transfer.h"
#include "net/connector.h"
#include "net/line_channel.h"
#include "net/login_session.h"
#include "net/starttls.h"
#include "proto/smtp/smtp_codec.h"
#include "util/strings.h"
#include "util/url.h"

namespace zarn {

namespace smtp {

namespace {

// What the server said about itself, kept with the connection for the
// transfers that reuse it.
struct SmtpState final : net::ConnectionState {
  // These flags and the mechanisms below describe the latest EHLO reply; hello sets them again
  // after STARTTLS.
  bool starttls = false;
  bool size = false;
  bool auth = false;
  // Bits of the login mechanisms, gathered from all AUTH lines of the reply.
  unsigned sasl = 0;
  std::string sasl_text;   // the AUTH line as offered, for messages
  bool tls = false;        // TLS is on (implicit or after STARTTLS)
};

constexpr size_t kUploadChunk = 64 * 1024;

// The EHLO/HELO argument: the URL path names the domain, else this host.
ZARNcode client_domain(Transfer& t, std::string& out) {
  std::string_view path = t.url.path;
  // The path's leading slash is no part of the name: "/example.org" gives "example.org".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty()) {
    if (!percent_decode(path, out)) return t.failf(ZARNE_URL_MALFORMAT, "Malformed escape in the SMTP URL path");
    // It goes on the EHLO line: an escaped line break would add a command.
    if (out.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return t.failf(ZARNE_URL_MALFORMAT, "The SMTP URL path holds a line break or NUL");
    if (!out.empty()) return ZARNE_OK;
  }
  // One byte more than is offered to gethostname, and zeroed, so the name is terminated even if it
  // was cut short.
  char name[HOST_NAME_MAX + 1] = {};
  out = gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
  return ZARNE_OK;
}

// An address for MAIL FROM / RCPT TO: in angle brackets unless given so.
std::string bracketed(const std::string& address) {
  // "a@b" becomes "<a@b>", and an empty address "<>", the null sender.
  if (!address.empty() && address.front() == '<') return address;
  return "<" + address + ">";
}

// xtext (RFC 3461) for the AUTH= parameter of MAIL FROM.
std::string xtext(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Needed for bytes above 127: where char is signed they are negative, and the shift below
    // would index outside the digits.
    auto u = static_cast<unsigned char>(c);
    // Escapes whatever is not printable ASCII, the space, and the two characters with a meaning of
    // their own: "a+b=c" becomes "a+2Bb+3Dc".
    if (u < 33 || u > 126 || c == '+' || c == '=') {
      out += '+';
      out += digits[u >> 4];
      out += digits[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string reply_words(const Reply& reply) { return std::to_string(reply.code) + " " + reply.text(); }

// Holds one transfer's dialogue on a leased connection. It keeps references to the transfer,
// endpoint and lease, so all three must outlive it; what has to last longer goes into SmtpState.
class Session {
 public:
  Session(Transfer& t, const net::Endpoint& endpoint, net::Lease& lease)
      : t_(t), endpoint_(endpoint), lease_(lease), channel_(lease.conn()) {}

  ZARNcode run(const auth::Login& login);

 private:
  ZARNcode read_reply(Reply& reply, const char* what);
  ZARNcode command(const std::string& line, Reply& reply, const char* what);
  ZARNcode greet();
  ZARNcode hello(SmtpState& state);
  ZARNcode secure(SmtpState& state);
  ZARNcode authenticate(SmtpState& state, const auth::Login& login);
  ZARNcode send_message(const SmtpState& state);
  ZARNcode send_data();
  ZARNcode custom_command();

  Transfer& t_;
  const net::Endpoint& endpoint_;
  net::Lease& lease_;
  net::LineChannel channel_;
  // Keeps the lines of an unfinished reply until the last one has come.
  ReplyReader reader_;
};

// Lets the general SASL login speak SMTP: it frames the AUTH command and sorts reply codes into
// steps. Replies come through a callback, so they get the same handling of malformed lines as the
// rest of the session.
class SmtpSaslWire final : public auth::SaslWire {
 public:
  SmtpSaslWire(Transfer& t, net::LineChannel& channel, std::function<ZARNcode(Reply&)> read)
      : t_(t), channel_(channel), read_(std::move(read)) {}
  ZARNcode start(const char* mechanism, const std::string* initial) override {
    std::string line = std::string("AUTH ") + mechanism;
    // A null pointer means there is no initial response, and the mechanism goes out alone.
    if (initial) line += " " + *initial;
    return channel_.send_line(t_, line);
  }
  ZARNcode send(const std::string& line) override { return channel_.send_line(t_, line); }
  ZARNcode next(Step& step, std::string& text) override {
    Reply reply;
    if (ZARNcode rc = read_(reply)) return rc;
    // 334 carries a challenge, 235 ends the login well, and any other code is a refusal. A refusal
    // is reported as a step with return code ZARNE_OK; an error return means that no reply could
    // be read.
    if (reply.code == 334) {
      step = Step::challenge;
      text = reply.lines.empty() ? std::string() : reply.lines.front();
    } else {
      step = reply.code == 235 ? Step::success : Step::failure;
      text = reply_words(reply);
    }
    return ZARNE_OK;
  }

 private:
  Transfer& t_;
  net::LineChannel& channel_;
  std::function<ZARNcode(Reply&)> read_;
};

// Collects one reply, which may span lines, as in "250-SIZE" followed by "250 HELP". It does not
// judge the code: a 550 is returned as successfully read.
ZARNcode Session::read_reply(Reply& reply, const char* what) {
  std::string line;
  while (true) {
    if (ZARNcode rc = net::read_reply_line(t_, channel_, line, what)) return rc;
    // The line comes without its ending, which is put back for the reader.
    line += "\r\n";
    size_t used = 0;
    ReplyReader::Status status = reader_.feed(line, used);
    if (status == ReplyReader::Status::malformed) {
      // After a malformed line it is unknown where the next reply starts, so the connection must
      // not be used again.
      lease_->keep_alive = false;
      return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "Malformed SMTP reply while waiting for %s: %s", what,
                      reader_.error().c_str());
    }
    if (status == ReplyReader::Status::complete) {
      reply = reader_.take();
      return ZARNE_OK;
    }
  }
}

// ZARNE_OK means only that a reply arrived; callers must look at reply.code themselves.
ZARNcode Session::command(const std::string& line, Reply& reply, const char* what) {
  if (ZARNcode rc = channel_.send_line(t_, line)) return rc;
  return read_reply(reply, what);
}

// The server speaks first, so this must be read before EHLO, or the greeting would be taken for
// the EHLO reply.
ZARNcode Session::greet() {
  Reply greeting;
  if (ZARNcode rc = read_reply(greeting, "the greeting")) return rc;
  if (greeting.code != 220)
    return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "The SMTP server did not greet us: %s", reply_words(greeting).c_str());
  return ZARNE_OK;
}

ZARNcode Session::hello(SmtpState& state) {
  std::string domain;
  if (ZARNcode rc = client_domain(t_, domain)) return rc;
  Reply reply;
  if (ZARNcode rc = command("EHLO " + domain, reply, "the EHLO reply")) return rc;
  // Integer division leaves the class of the code: 250 gives 2, 502 gives 5.
  if (reply.code / 100 != 2) {
    // An old server: HELO, and no extensions at all.
    t_.infof("EHLO refused (%s); trying HELO", reply_words(reply).c_str());
    if (ZARNcode rc = command("HELO " + domain, reply, "the HELO reply")) return rc;
    if (reply.code / 100 != 2)
      return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "The server refused HELO: %s", reply_words(reply).c_str());
    // HELO announces no extensions, so anything left from an earlier EHLO has to go.
    state.starttls = state.size = state.auth = false;
    state.sasl = 0;
    return ZARNE_OK;
  }
  state.starttls = reply.has_line("STARTTLS");
  state.size = reply.has_line("SIZE");
  state.auth = false;
  state.sasl = 0;
  state.sasl_text.clear();
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    std::string_view line = reply.lines[i];
    // "AUTH PLAIN LOGIN", or the old "AUTH=PLAIN LOGIN" some servers still send.
    if (istarts_with(line, "AUTH") && line.size() > 4 && (line[4] == ' ' || line[4] == '=')) {
      state.auth = true;
      // Drops "AUTH" and the separator after it: "AUTH=PLAIN LOGIN" leaves "PLAIN LOGIN".
      std::string_view list = line.substr(5);
      // Added to what is there, since a server may send both forms and each may name mechanisms.
      state.sasl |= auth::sasl_parse_list(list);
      // Keeps a list that appears in both forms from showing twice in messages.
      if (state.sasl_text.find(std::string(list)) == std::string::npos) {
        if (!state.sasl_text.empty()) state.sasl_text += ' ';
        state.sasl_text += list;
      }
    }
  }
  return ZARNE_OK;
}

// Brings up TLS where it is wanted and not yet on. It has to run before authenticate, so that
// credentials go out encrypted and the mechanisms are those offered under TLS.
ZARNcode Session::secure(SmtpState& state) {
  if (state.tls || !net::starttls_wanted(t_)) return ZARNE_OK;
  // The result of starttls_refused decides here: an error ends the login, ZARNE_OK lets it go on
  // without TLS.
  if (!state.starttls) return net::starttls_refused(t_, "it does not offer STARTTLS");
  Reply reply;
  if (ZARNcode rc = command("STARTTLS", reply, "the STARTTLS reply")) return rc;
  if (reply.code != 220) return net::starttls_refused(t_, reply_words(reply));
  if (ZARNcode rc = net::start_tls_after_reply(t_, lease_.conn(), channel_, net::tls_target_for(endpoint_))) return rc;
  state.tls = true;
  // What was said in the clear does not count (RFC 3207): ask again.
  return hello(state);
}

ZARNcode Session::authenticate(SmtpState& state, const auth::Login& login) {
  // A user name, a bearer token or an explicitly chosen mechanism each count as a wish to log in.
  bool wants = login.has_user || !login.bearer.empty() || login.preference.explicit_choice;
  if (!wants) return ZARNE_OK;
  // Not an error at this point: the mail is tried without a login, and the server may still refuse
  // it later.
  if (!state.auth) {
    t_.infof("The server offers no AUTH; sending without logging in");
    return ZARNE_OK;
  }
  SmtpSaslWire wire(t_, channel_, [this](Reply& reply) { return read_reply(reply, "the AUTH reply"); });
  return auth::sasl_login(t_, wire, login, state.sasl, state.sasl_text, "smtp", t_.opts.sasl_ir);
}

// Sends one command per recipient, or a single one without recipients. With no custom verb,
// recipients "a" and "b" give "VRFY a" and "VRFY b", and no recipients give "HELP".
ZARNcode Session::custom_command() {
  std::string verb = t_.opts.customrequest ? *t_.opts.customrequest : (t_.opts.mail_rcpt.empty() ? "HELP" : "VRFY");
  std::vector<std::string> lines;
  if (t_.opts.mail_rcpt.empty()) {
    lines.push_back(verb);
  } else {
    for (const std::string& rcpt : t_.opts.mail_rcpt) lines.push_back(verb + " " + rcpt);
  }
  t_.mark_pretransfer();
  for (const std::string& line : lines) {
    Reply reply;
    if (ZARNcode rc = command(line, reply, "the command's reply")) return rc;
    t_.mark_starttransfer();
    for (size_t i = 0; i < reply.lines.size(); ++i) {
      // Rebuilds the reply as it looks on the wire, with '-' on all lines but the last: code 214
      // with lines "a" and "b" gives "214-a" and "214 b".
      std::string out = std::to_string(reply.code) + (i + 1 < reply.lines.size() ? "-" : " ") + reply.lines[i] + "\r\n";
      if (ZARNcode rc = t_.deliver_body(out.data(), out.size())) return rc;
    }
    // Judged after delivery, so the caller also gets the text of a refusal. The first refusal ends
    // the loop, and later recipients are not asked about.
    if (reply.code / 100 != 2)
      return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "%s failed: %s", line.c_str(), reply_words(reply).c_str());
  }
  return ZARNE_OK;
}

ZARNcode Session::send_data() {
  Reply reply;
  if (ZARNcode rc = command("DATA", reply, "the DATA reply")) return rc;
  // 354 is the go-ahead for the message text; after any other code the server would read that text
  // as commands.
  if (reply.code != 354)
    return t_.failf(ZARNE_SEND_ERROR, "The server refused DATA: %s", reply_words(reply).c_str());
  // One encoder serves the whole message, because a line may begin or end right at the border
  // between two chunks.
  DataEncoder encoder;
  std::vector<char> buffer(kUploadChunk);
  std::string wire;
  while (true) {
    size_t got = 0;
    if (ZARNcode rc = t_.read_upload_waiting(buffer.data(), buffer.size(), got)) {
      lease_->keep_alive = false;  // the server waits for the rest of the message
      return rc;
    }
    // A read of zero bytes is the end of the upload.
    if (got == 0) break;
    wire.clear();
    encoder.encode(std::string_view(buffer.data(), got), wire);
    if (ZARNcode rc = channel_.send_raw(t_, wire)) return rc;
    t_.debug(ZARNINFO_DATA_OUT, wire.data(), wire.size());
    // Counts the caller's bytes, not the encoded ones, so that progress fits the total set from
    // infilesize.
    t_.count_upload(got);
    // Stopping here leaves the message without its end mark, and the server would take the next
    // command for message text; hence the connection is given up.
    if (ZARNcode rc = t_.tick()) {
      lease_->keep_alive = false;
      return rc;
    }
  }
  std::string end = encoder.finish();
  if (ZARNcode rc = channel_.send_raw(t_, end)) return rc;
  t_.debug(ZARNINFO_DATA_OUT, end.data(), end.size());
  // The server accepts or refuses the message as a whole only now, after the end mark.
  if (ZARNcode rc = read_reply(reply, "the reply to the message")) return rc;
  if (reply.code / 100 != 2)
    return t_.failf(ZARNE_SEND_ERROR, "The server refused the message: %s", reply_words(reply).c_str());
  return ZARNE_OK;
}

// Runs the envelope in the order SMTP demands: sender, then each recipient, then the data. Each
// step waits for its reply, and a refusal ends the transfer before any message text is sent.
ZARNcode Session::send_message(const SmtpState& state) {
  const Options& o = t_.opts;
  if (o.mail_rcpt.empty()) return t_.failf(ZARNE_SEND_ERROR, "No recipient given for the message");
  std::string from = "MAIL FROM:" + bracketed(o.mail_from ? *o.mail_from : std::string());
  // Sent only if the server offered AUTH. An empty value becomes "<>", other text is escaped by
  // xtext.
  if (o.mail_auth && state.auth) from += " AUTH=" + (o.mail_auth->empty() ? std::string("<>") : xtext(*o.mail_auth));
  // Needs both the server's offer and a known size: 1234 bytes from a@b give "MAIL FROM:<a@b>
  // SIZE=1234".
  if (state.size && o.infilesize >= 0) from += " SIZE=" + std::to_string(o.infilesize);
  t_.mark_pretransfer();
  Reply reply;
  if (ZARNcode rc = command(from, reply, "the MAIL FROM reply")) return rc;
  if (reply.code / 100 != 2)
    return t_.failf(ZARNE_SEND_ERROR, "The server refused the sender: %s", reply_words(reply).c_str());
  for (const std::string& rcpt : o.mail_rcpt) {
    if (ZARNcode rc = command("RCPT TO:" + bracketed(rcpt), reply, "the RCPT TO reply")) return rc;
    // One refused recipient stops the whole message, also for recipients accepted before it.
    if (reply.code / 100 != 2)
      return t_.failf(ZARNE_SEND_ERROR, "The server refused the recipient %s: %s", rcpt.c_str(),
                      reply_words(reply).c_str());
  }
  if (o.infilesize >= 0) t_.set_upload_total(o.infilesize);
  return send_data();
}

ZARNcode Session::run(const auth::Login& login) {
  SmtpState* state = lease_.state<SmtpState>();
  // No state means that this connection has not completed a login yet.
  if (!state) {
    auto fresh = std::make_unique<SmtpState>();
    // On an endpoint with TLS from the start, this makes secure return at once without sending
    // STARTTLS.
    fresh->tls = endpoint_.tls;
    if (ZARNcode rc = greet()) return rc;
    if (ZARNcode rc = hello(*fresh)) return rc;
    if (ZARNcode rc = secure(*fresh)) return rc;
    if (ZARNcode rc = authenticate(*fresh, login)) return rc;
    // The pointer stays good after the move below, which hands over ownership but leaves the
    // object where it is.
    state = fresh.get();
    // Attached last, so a login that fails partway leaves no state behind to be mistaken for a
    // finished one.
    lease_.set_state(std::move(fresh));
  } else {
    // A reused connection may hold a half-finished transaction: start clean.
    Reply reply;
    if (ZARNcode rc = command("RSET", reply, "the RSET reply")) return rc;
  }
  // The upload option alone chooses between sending a message and running a command; recipients
  // without an upload are only asked about.
  if (t_.opts.upload) return send_message(*state);
  return custom_command();
}

void say_goodbye(Transfer& t, net::Connection& conn) { net::send_goodbye(t, conn, "QUIT"); }

ZARNcode perform(const ProtocolHandler& self, Transfer& t) {
  auto converse = [&t](net::LoginSession& s) { return Session(t, s.endpoint, s.lease).run(s.login); };
  // When only this transaction failed, the server still listens: say goodbye.
  auto judge = [](ZARNcode rc, net::Lease& lease) {
    // A state on the lease shows that the login had succeeded, which tells a failed transaction
    // from a failed login.
    return net::SessionEnd{rc == ZARNE_OK, lease.state<SmtpState>() != nullptr};
  };
  return net::run_login_session(self, t, converse, judge);
}

}  // namespace

}  // namespace smtp

const ProtocolHandler smtp_handler = {"smtp", ZARNPROTO_SMTP, 25, kHandlerReusesConnections, smtp::perform,
                                      smtp::say_goodbye};
// Shares its functions with smtp and differs in name, protocol, port and the flag for TLS from the
// first byte.
const ProtocolHandler smtps_handler = {"smtps", ZARNPROTO_SMTPS, 465,
                                       kHandlerTlsFromStart | kHandlerReusesConnections, smtp::perform,
                                       smtp::say_goodbye};

}  // namespace zarn
