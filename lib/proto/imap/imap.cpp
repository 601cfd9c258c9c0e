/*
 * Carries out one transfer as an IMAP conversation over a leased connection. A new connection is
 * greeted, switched to TLS where wanted and logged in, and only then gets its state stored on the
 * lease; a connection with state goes straight to the transfer. The URL and options choose between
 * APPEND, a custom command, FETCH, SEARCH and LIST. A command goes out under a fresh tag and
 * responses are read until that tag returns, with untagged ones handed to a callback. A fetched
 * message streams to the output while its response is still being read.
 */
#include "proto/imap/imap.h"

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "auth/sasl_exchange.h"
#include "core/transfer.h"
#include "net/connector.h"
#include "net/line_channel.h"
#include "net/login_session.h"
#include "net/starttls.h"
#include "proto/imap/imap_codec.h"
#include "util/strings.h"

namespace zarn {

namespace imap {

namespace {

// Long untagged responses (SEARCH over a big mailbox, LIST) are normal.
constexpr size_t kMaxLine = 1024 * 1024;
// The most of a literal read in one go, which bounds the memory a streamed message needs.
constexpr size_t kLiteralChunk = 256 * 1024;

// What outlives a transfer on a kept connection. Its presence on the lease means that greeting and
// login are done. Empty `caps` means the list is not known yet, and next_tag counts on, so a later
// transfer does not start again at a used tag.
struct ImapState final : net::ConnectionState {
  std::set<std::string> caps;
  unsigned next_tag = 1;
  bool tls = false;
  bool has(const char* cap) const { return caps.count(cap) != 0; }
};

// A command in pieces: text, and strings that must go as literals (each
// one waits for the server's continuation request).
struct Piece {
  // Sent as it stands unless `literal` is set; ignored when upload_size is 0 or more.
  std::string text;
  bool literal = false;
  zarn_off_t upload_size = -1;  // >= 0: a literal of that many bytes read from the upload as it goes
};

using Untagged = std::function<ZARNcode(const Response&)>;

class Session {
 public:
  Session(Transfer& t, const net::Endpoint& endpoint, net::Lease& lease)
      : t_(t), endpoint_(endpoint), lease_(lease), channel_(lease.conn(), kMaxLine) {}
  ZARNcode run(const auth::Login& login);

  ZARNcode read_response(Response& out, const char* what);
  std::string next_tag();
  net::LineChannel& channel() { return channel_; }

 private:
  ZARNcode send_pieces(const std::string& tag, const std::vector<Piece>& pieces);
  ZARNcode send_upload(zarn_off_t size);
  ZARNcode command(const std::vector<Piece>& pieces, const Untagged& untagged, Response& done, const char* what);
  ZARNcode simple(const std::string& text, const Untagged& untagged, Response& done, const char* what) {
    return command({{text, false}}, untagged, done, what);
  }
  ZARNcode greet(bool& preauth);
  ZARNcode load_capabilities();
  ZARNcode secure();
  ZARNcode login(const auth::Login& login);
  ZARNcode select(const UrlTarget& target);
  ZARNcode fetch(const UrlTarget& target);
  ZARNcode append(const UrlTarget& target);
  ZARNcode output_untagged(const std::vector<Piece>& pieces, const char* what);
  ZARNcode transfer();
  // The message body of a FETCH goes straight to the write function as it
  // arrives instead of being held whole: the first literal of an untagged
  // FETCH response while a fetch is running.
  bool streams_this_literal() const {
    // The literal being read is already the last entry in `literals`, so a size of 1 means the
    // first one.
    const Response& r = reader_.current();
    return body_sink_ && r.kind == Response::untagged && r.literals.size() == 1 &&
           r.text.find(" FETCH ") != std::string::npos;
  }
  ZARNcode refused(ZARNcode code, const char* what, const Response& done) {
    return t_.failf(code, "%s failed: %s", what, done.text.c_str());
  }

  Transfer& t_;
  const net::Endpoint& endpoint_;
  net::Lease& lease_;
  net::LineChannel channel_;
  ResponseReader reader_{kMaxLine};
  // Points to run()'s own object until the login is done, then to the one held by the lease.
  ImapState* state_ = nullptr;
  // Set only while fetch() waits for its body; empty at other times, so literals are then stored
  // in the response.
  std::function<ZARNcode(std::string_view)> body_sink_;
};

// Lets the shared SASL code speak through the session: start() sends AUTHENTICATE under a new tag,
// next() turns responses into steps, and the tag kept between them identifies the final answer.
class ImapSaslWire final : public auth::SaslWire {
 public:
  ImapSaslWire(Session& session, Transfer& t) : session_(session), t_(t) {}
  ZARNcode start(const char* mechanism, const std::string* initial) override {
    tag_ = session_.next_tag();
    std::string line = tag_ + " AUTHENTICATE " + mechanism;
    if (initial) line += " " + *initial;
    return session_.channel().send_line(t_, line);
  }
  ZARNcode send(const std::string& line) override { return session_.channel().send_line(t_, line); }
  ZARNcode next(Step& step, std::string& text) override {
    while (true) {
      Response r;
      if (ZARNcode rc = session_.read_response(r, "the AUTHENTICATE reply")) return rc;
      if (r.kind == Response::continuation) {
        step = Step::challenge;
        text = r.text;
        return ZARNE_OK;
      }
      // Untagged responses and other tags are passed over. Anything but OK, so NO as well as BAD,
      // is a failure.
      if (r.kind == Response::tagged && r.tag == tag_) {
        step = status_word(r.text) == "OK" ? Step::success : Step::failure;
        text = r.text;
        return ZARNE_OK;
      }
    }
  }

 private:
  Session& session_;
  Transfer& t_;
  std::string tag_;
};

std::string Session::next_tag() {
  // Three digits are a minimum width: 7 gives A007, 1000 gives A1000. Even the largest 32-bit
  // number makes 11 characters, so the buffer is long enough.
  char tag[16];
  std::snprintf(tag, sizeof tag, "A%03u", state_->next_tag++);
  return tag;
}

// Collects one whole response from two kinds of input: while literal bytes are due it reads them
// by count, otherwise it reads a line. Literal data may contain line breaks, so reading it by
// lines would lose the place.
ZARNcode Session::read_response(Response& out, const char* what) {
  std::string chunk;
  while (true) {
    if (uint64_t left = reader_.literal_left()) {
      bool closed = false;
      // A literal of 600 KiB comes in pieces of 256, 256 and 88 KiB.
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, kLiteralChunk));
      if (ZARNcode rc = channel_.read_exact(t_, want, chunk, closed)) return rc;
      if (closed) {
        lease_->keep_alive = false;
        return t_.failf(ZARNE_PARTIAL_FILE, "The server closed the connection inside a literal");
      }
      t_.debug(ZARNINFO_DATA_IN, chunk.data(), chunk.size());
      if (streams_this_literal()) {
        // Tells the reader that these bytes are dealt with although it never gets them, so the
        // message is not stored and the response can go on after the literal.
        reader_.skip_literal(chunk.size());
        if (ZARNcode rc = body_sink_(chunk)) return rc;
        continue;
      }
    } else {
      if (ZARNcode rc = net::read_reply_line(t_, channel_, chunk, what)) return rc;
      chunk += "\r\n";
    }
    size_t used = 0;
    ResponseReader::Status status = reader_.feed(chunk, used);
    if (status == ResponseReader::Status::malformed) {
      // After a response that cannot be parsed it is unclear where the next one starts, so the
      // connection is not reused.
      lease_->keep_alive = false;
      return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "Malformed IMAP response while waiting for %s: %s", what,
                      reader_.error().c_str());
    }
    if (status == ResponseReader::Status::complete) {
      out = reader_.take();
      return ZARNE_OK;
    }
  }
}

// Joins pieces with spaces until a literal comes, then sends the line so far with the size in
// braces, waits for the go-ahead and sends the bytes. Tag A004, LOGIN, a quoted name and a 9-byte
// literal send A004 LOGIN "user" {9}, then the nine bytes, then an empty line.
ZARNcode Session::send_pieces(const std::string& tag, const std::vector<Piece>& pieces) {
  std::string line = tag;
  for (const Piece& piece : pieces) {
    line += ' ';
    if (!piece.literal) {
      line += piece.text;
      continue;
    }
    bool from_upload = piece.upload_size >= 0;
    line += "{" + std::to_string(from_upload ? piece.upload_size : static_cast<zarn_off_t>(piece.text.size())) + "}";
    if (ZARNcode rc = channel_.send_line(t_, line)) return rc;
    Response r;
    if (ZARNcode rc = read_response(r, "the continuation request")) return rc;
    if (r.kind != Response::continuation)
      return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "The server did not take a literal: %s", r.text.c_str());
    if (from_upload) {
      if (ZARNcode rc = send_upload(piece.upload_size)) return rc;
    } else {
      if (ZARNcode rc = channel_.send_raw(t_, piece.text)) return rc;
      t_.debug(ZARNINFO_DATA_OUT, piece.text.data(), piece.text.size());
    }
    // The tag is not repeated: after the literal the same command goes on, starting with the space
    // before the next piece.
    line.clear();
  }
  // Ends the command, also when the last piece was a literal and the line is empty.
  return channel_.send_line(t_, line);
}

// Exactly `size` bytes of the upload, as they are read.
ZARNcode Session::send_upload(zarn_off_t size) {
  std::vector<char> buffer(64 * 1024);
  zarn_off_t left = size;
  while (left > 0) {
    // Reads no more than is still owed: the server counts the literal's bytes and would take
    // surplus ones as the rest of the command.
    size_t want = static_cast<size_t>(std::min<zarn_off_t>(left, static_cast<zarn_off_t>(buffer.size())));
    size_t got = 0;
    ZARNcode rc = t_.read_upload_waiting(buffer.data(), want, got);
    if (!rc && got == 0)
      rc = t_.failf(ZARNE_READ_ERROR, "The upload ended after %lld of the %lld bytes announced",
                    static_cast<long long>(size - left), static_cast<long long>(size));
    if (rc) {
      lease_->keep_alive = false;  // the server still waits for the rest of the literal
      return rc;
    }
    if (ZARNcode rc2 = channel_.send_raw(t_, std::string_view(buffer.data(), got))) return rc2;
    t_.debug(ZARNINFO_DATA_OUT, buffer.data(), got);
    t_.count_upload(got);
    left -= static_cast<zarn_off_t>(got);
  }
  return ZARNE_OK;
}

// Returns ZARNE_OK once the tagged reply is in, whatever it says, so callers have to check `done`
// for OK themselves. A null `untagged` drops the untagged responses.
ZARNcode Session::command(const std::vector<Piece>& pieces, const Untagged& untagged, Response& done,
                          const char* what) {
  std::string tag = next_tag();
  if (ZARNcode rc = send_pieces(tag, pieces)) return rc;
  while (true) {
    Response r;
    if (ZARNcode rc = read_response(r, what)) return rc;
    if (r.kind == Response::tagged && r.tag == tag) {
      done = std::move(r);
      return ZARNE_OK;
    }
    if (r.kind == Response::untagged) {
      // BYE announces that the server will close, so no later transfer may get this connection,
      // but the tagged reply is still awaited.
      if (status_word(r.text) == "BYE") lease_->keep_alive = false;
      if (untagged)
        if (ZARNcode rc = untagged(r)) return rc;
    }
  }
}

// An astring for a command: atom, quoted, or literal.
Piece astring(const std::string& value) {
  // A literal costs an extra round trip, as send_pieces waits for the server before sending it, so
  // it is used only where quoting_for asks for it.
  if (quoting_for(value) == Quoting::literal) return {value, true};
  return {quote(value), false};
}

// PREAUTH means the session is already logged in, and run() then skips the login. A greeting like
// "OK [CAPABILITY IMAP4rev1 STARTTLS]" fills `caps` and saves a round trip; without the code the
// list stays empty and is loaded when needed.
ZARNcode Session::greet(bool& preauth) {
  Response r;
  if (ZARNcode rc = read_response(r, "the greeting")) return rc;
  std::string word = status_word(r.text);
  if (r.kind != Response::untagged || (word != "OK" && word != "PREAUTH"))
    return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "The IMAP server did not greet us: %s", r.text.c_str());
  preauth = word == "PREAUTH";
  std::vector<std::string> caps = capabilities(response_code(r.text));
  state_->caps.insert(caps.begin(), caps.end());
  return ZARNE_OK;
}

ZARNcode Session::load_capabilities() {
  // The new list replaces the old one, so a capability that is no longer offered does not linger.
  state_->caps.clear();
  Response done;
  auto collect = [this](const Response& r) {
    std::vector<std::string> caps = capabilities(r.text);
    state_->caps.insert(caps.begin(), caps.end());
    return ZARNE_OK;
  };
  if (ZARNcode rc = simple("CAPABILITY", collect, done, "the CAPABILITY reply")) return rc;
  if (status_word(done.text) != "OK") return refused(ZARNE_WEIRD_SERVER_REPLY, "CAPABILITY", done);
  return ZARNE_OK;
}

// Has to run before login(), so that credentials go out after the switch to TLS. Where the server
// cannot switch, the code from starttls_refused decides whether run() goes on.
ZARNcode Session::secure() {
  if (state_->tls || !net::starttls_wanted(t_)) return ZARNE_OK;
  if (state_->caps.empty())
    if (ZARNcode rc = load_capabilities()) return rc;
  if (!state_->has("STARTTLS")) return net::starttls_refused(t_, "it does not offer STARTTLS");
  Response done;
  if (ZARNcode rc = simple("STARTTLS", nullptr, done, "the STARTTLS reply")) return rc;
  if (status_word(done.text) != "OK") return net::starttls_refused(t_, done.text);
  // The server expects the TLS handshake right after its OK, so no other command may come in
  // between.
  if (ZARNcode rc = net::start_tls_after_reply(t_, lease_.conn(), channel_, net::tls_target_for(endpoint_))) return rc;
  state_->tls = true;
  return load_capabilities();  // the list before TLS may have been forged
}

ZARNcode Session::login(const auth::Login& login) {
  const auth::LoginPreference& pref = login.preference;
  // With no credentials and no mechanism asked for, the session goes on without a login.
  if (!login.has_user && login.bearer.empty() && !pref.explicit_choice) return ZARNE_OK;
  if (state_->caps.empty())
    if (ZARNcode rc = load_capabilities()) return rc;
  unsigned offered = 0;
  std::string offered_text;
  // Mechanisms are listed as capabilities like AUTH=PLAIN, where substr(5) leaves PLAIN. The names
  // are also kept as text for messages.
  for (const std::string& cap : state_->caps) {
    if (cap.rfind("AUTH=", 0) != 0) continue;
    offered |= auth::sasl_mechanism_bit(cap.substr(5));
    if (!offered_text.empty()) offered_text += ' ';
    offered_text += cap.substr(5);
  }
  // SASL comes first. The LOGIN command is the fallback when no offered mechanism can be used, if
  // the preference allows it and the server does not list LOGINDISABLED.
  if (offered && auth::sasl_possible(login, offered)) {
    ImapSaslWire wire(*this, t_);
    // The first response may travel with the command only if the server offers SASL-IR and the
    // option asks for it.
    bool initial = state_->has("SASL-IR") && t_.opts.sasl_ir;
    if (ZARNcode rc = auth::sasl_login(t_, wire, login, offered, offered_text, "imap", initial)) return rc;
  } else if (pref.clear_login && !state_->has("LOGINDISABLED")) {
    Response done;
    if (ZARNcode rc = command({{"LOGIN", false}, astring(login.user), astring(login.password)}, nullptr, done,
                              "the LOGIN reply"))
      return rc;
    if (status_word(done.text) != "OK") return refused(ZARNE_LOGIN_DENIED, "LOGIN", done);
  } else {
    return t_.failf(ZARNE_LOGIN_DENIED,
                    "None of the server's authentication mechanisms may be used (offered: %s%s)",
                    offered_text.empty() ? "none" : offered_text.c_str(),
                    state_->has("LOGINDISABLED") ? "; LOGIN is disabled" : "");
  }
  // What a server says after a login may differ from before.
  state_->caps.clear();
  return ZARNE_OK;
}

// Runs on a reused connection as well, since an earlier transfer may have selected another
// mailbox.
ZARNcode Session::select(const UrlTarget& target) {
  std::optional<uint64_t> uidvalidity;
  auto watch = [&uidvalidity](const Response& r) {
    if (auto value = code_number(r.text, "UIDVALIDITY")) uidvalidity = value;
    return ZARNE_OK;
  };
  Response done;
  if (ZARNcode rc = command({{"SELECT", false}, astring(target.mailbox)}, watch, done, "the SELECT reply")) return rc;
  if (status_word(done.text) != "OK") return refused(ZARNE_REMOTE_FILE_NOT_FOUND, "SELECT", done);
  // UIDs keep their meaning only under the same UIDVALIDITY, so a URL that names one must match,
  // and a server that reported none fails too. The comparison is on text: a reported 42 matches
  // "42" but not "042".
  if (!target.uidvalidity.empty() &&
      (!uidvalidity || std::to_string(*uidvalidity) != target.uidvalidity))
    return t_.failf(ZARNE_REMOTE_FILE_NOT_FOUND, "The mailbox %s has UIDVALIDITY %s, the URL asks for %s",
                    target.mailbox.c_str(), uidvalidity ? std::to_string(*uidvalidity).c_str() : "(none)",
                    target.uidvalidity.c_str());
  return ZARNE_OK;
}

ZARNcode Session::fetch(const UrlTarget& target) {
  // The mailbox has been selected by now, so a transfer without a body still checks that it can be
  // opened.
  if (t_.opts.nobody) return ZARNE_OK;
  std::string what = "BODY[" + target.section + "]";
  if (!target.partial.empty()) what += "<" + target.partial + ">";
  // With uid 7, section TEXT and partial 0.100 this gives UID FETCH 7 BODY[TEXT]<0.100>. A UID
  // wins over a message index.
  std::string text = target.uid.empty() ? "FETCH " + target.mailindex + " " + what
                                        : "UID FETCH " + target.uid + " " + what;
  // Shared by both callbacks below and set by the one that delivers first, so the body is handed
  // out once.
  bool delivered = false;
  body_sink_ = [this, &delivered](std::string_view chunk) -> ZARNcode {
    if (!delivered) {
      delivered = true;
      // The server announces the literal's size ahead of its data, so the total is known before
      // the first byte is delivered.
      t_.set_download_total(static_cast<zarn_off_t>(reader_.current().literals.front().size));
      t_.mark_starttransfer();
    }
    return t_.deliver_body(chunk.data(), chunk.size());
  };
  // Only the first FETCH response carries the body asked for; an empty
  // literal has no bytes to stream and arrives whole.
  auto first_body = [this, &delivered](const Response& r) -> ZARNcode {
    if (r.literals.empty() || r.text.find(" FETCH ") == std::string::npos) return ZARNE_OK;
    // The response with the body is complete. Literals of later FETCH responses are no longer
    // streamed; they are read whole and dropped, as `delivered` is set.
    body_sink_ = nullptr;
    if (delivered) return ZARNE_OK;
    delivered = true;
    t_.mark_starttransfer();
    std::string_view literal = r.literal(0);
    return t_.deliver_body(literal.data(), literal.size());
  };
  t_.mark_pretransfer();
  Response done;
  ZARNcode rc = simple(text, first_body, done, "the FETCH reply");
  // Cleared before the error check, because the callback refers to `delivered`, which ends with
  // this method.
  body_sink_ = nullptr;
  if (rc) return rc;
  if (status_word(done.text) != "OK") return refused(ZARNE_REMOTE_FILE_NOT_FOUND, "FETCH", done);
  // An OK is not enough: a UID that does not exist is answered with OK and no FETCH response.
  if (!delivered)
    return t_.failf(ZARNE_REMOTE_FILE_NOT_FOUND, "No such message: %s answered without a body", text.c_str());
  return ZARNE_OK;
}

ZARNcode Session::append(const UrlTarget& target) {
  if (target.mailbox.empty())
    return t_.failf(ZARNE_URL_MALFORMAT, "An upload to IMAP needs a mailbox in the URL");
  t_.mark_pretransfer();
  Response done;
  if (t_.opts.infilesize >= 0) {
    // The size is known: the message streams from the upload into the literal.
    t_.set_upload_total(t_.opts.infilesize);
    // The text is unused; the size makes send_pieces announce the literal and pull its bytes
    // through send_upload, which also counts them. A size of 0 is valid and sends an empty
    // literal.
    Piece body{"", true, t_.opts.infilesize};
    if (ZARNcode rc = command({{"APPEND", false}, astring(target.mailbox), body}, nullptr, done, "the APPEND reply"))
      return rc;
    if (status_word(done.text) != "OK") return refused(ZARNE_UPLOAD_FAILED, "APPEND", done);
    return ZARNE_OK;
  }
  // The literal announces the size first, so a message of unknown size is
  // read whole.
  std::string message;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    size_t got = 0;
    if (ZARNcode rc = t_.read_upload_waiting(buffer.data(), buffer.size(), got)) return rc;
    if (got == 0) break;
    message.append(buffer.data(), got);
  }
  // Taken now because the message is moved into its piece below.
  size_t size = message.size();
  t_.set_upload_total(static_cast<zarn_off_t>(size));
  if (ZARNcode rc = command({{"APPEND", false}, astring(target.mailbox), {std::move(message), true}}, nullptr, done,
                            "the APPEND reply"))
    return rc;
  if (status_word(done.text) != "OK") return refused(ZARNE_UPLOAD_FAILED, "APPEND", done);
  // The buffered message is counted once the server has accepted it, unlike the streamed one,
  // which send_upload counts as it goes.
  t_.count_upload(size);
  return ZARNE_OK;
}

// Every untagged response of the command, as it came, is the output.
ZARNcode Session::output_untagged(const std::vector<Piece>& pieces, const char* what) {
  auto out = [this](const Response& r) {
    t_.mark_starttransfer();
    return t_.deliver_body(r.raw.data(), r.raw.size());
  };
  t_.mark_pretransfer();
  Response done;
  if (ZARNcode rc = command(pieces, out, done, what)) return rc;
  // The first piece names the command in the message, so `pieces` must not be empty.
  if (status_word(done.text) != "OK") return refused(ZARNE_WEIRD_SERVER_REPLY, pieces.front().text.c_str(), done);
  return ZARNE_OK;
}

// An upload wins over a custom command, and that wins over what the URL names: a message, then a
// search, and a listing when neither is given.
ZARNcode Session::transfer() {
  UrlTarget target;
  std::string error;
  if (!parse_url_target(t_.url.path, t_.url.query, target, error))
    return t_.failf(ZARNE_URL_MALFORMAT, "%s", error.c_str());
  const Options& o = t_.opts;
  if (o.upload) return append(target);
  if (o.customrequest) {
    // A custom command may work without a mailbox, so SELECT is sent only when the URL names one.
    if (!target.mailbox.empty())
      if (ZARNcode rc = select(target)) return rc;
    return output_untagged({{*o.customrequest, false}}, "the command's reply");
  }
  if (!target.uid.empty() || !target.mailindex.empty()) {
    if (ZARNcode rc = select(target)) return rc;
    return fetch(target);
  }
  if (!target.query.empty()) {
    if (ZARNcode rc = select(target)) return rc;
    return output_untagged({{"SEARCH " + target.query, false}}, "the SEARCH reply");
  }
  // The mailbox is the reference name and the bare * the pattern, which matches names at any depth
  // below it.
  return output_untagged({{"LIST", false}, astring(target.mailbox), {"*", false}}, "the LIST reply");
}

ZARNcode Session::run(const auth::Login& login) {
  state_ = lease_.state<ImapState>();
  // State on the lease means an earlier transfer finished greeting and login on this connection.
  if (state_) return transfer();
  auto fresh = std::make_unique<ImapState>();
  fresh->tls = endpoint_.tls;
  // The steps below need the state, but it stays owned here until they succeed. A failure returns
  // before set_state, so perform() finds no state and does not keep the connection.
  state_ = fresh.get();
  bool preauth = false;
  ZARNcode rc = greet(preauth);
  if (!rc) rc = secure();
  // The parameter hides the method of the same name, hence `this->`.
  if (!rc && !preauth) rc = this->login(login);
  if (rc) return rc;
  lease_.set_state(std::move(fresh));
  // Ownership has moved to the lease, so the pointer is taken from there again.
  state_ = lease_.state<ImapState>();
  return transfer();
}

// "* BYE" then the tagged OK; one line is enough to be polite.
void say_goodbye(Transfer& t, net::Connection& conn) { net::send_goodbye(t, conn, "Z999 LOGOUT"); }

ZARNcode perform(const ProtocolHandler& self, Transfer& t) {
  auto converse = [&t](net::LoginSession& s) { return Session(t, s.endpoint, s.lease).run(s.login); };
  // A refusal (NO) leaves the session usable; a broken dialogue does not.
  // LOGOUT is understood before a login too.
  auto judge = [](ZARNcode, net::Lease& lease) {
    // The transfer's code is not looked at: a SELECT answered with NO leaves the state and
    // keep_alive in place, while a malformed response has cleared keep_alive.
    return net::SessionEnd{lease.state<ImapState>() && lease->keep_alive, true};
  };
  return net::run_login_session(self, t, converse, judge);
}

}  // namespace

}  // namespace imap

// Both schemes share perform(). This one starts in plain text and may switch in secure(); imaps
// has TLS from the start, so secure() has nothing to do.
const ProtocolHandler imap_handler = {"imap", ZARNPROTO_IMAP, 143, kHandlerReusesConnections, imap::perform,
                                      imap::say_goodbye};
const ProtocolHandler imaps_handler = {"imaps", ZARNPROTO_IMAPS, 993,
                                       kHandlerTlsFromStart | kHandlerReusesConnections, imap::perform,
                                       imap::say_goodbye};

}  // namespace zarn
