/*
 * Carries out an RTSP transfer as one request and its reply, repeated while a 401 can still be
 * answered. Exchange::run prepares the endpoint, route, credentials and whole body once, then
 * calls request_once for each authentication round. A round leases a connection, sends, receives,
 * checks and delivers the reply, and gives the lease back. CSeq numbering and the session live in
 * the RtspConnection attached to the connection, so they outlast the Exchange, while the
 * authenticator, body and receive buffer last for one transfer.
 */
#include "proto/rtsp/rtsp.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/authenticator.h"
#include "core/transfer.h"
#include "net/connector.h"
#include "proto/rtsp/rtsp_reply.h"
#include "proto/rtsp/rtsp_request.h"

namespace zarn::rtsp {
namespace {

// Resends for authentication per transfer: enough for a Digest stale
// nonce, never an endless loop.
constexpr int kMaxAuthRounds = 4;
constexpr size_t kReceiveBytes = 16 * 1024;

// What an RTSP connection carries from one request to the next.
struct RtspConnection : net::ConnectionState {
  // Taken and incremented while a request is being put together, so a request that then fails to
  // go out has still used up its number.
  long next_cseq = 1;
  std::string session;  // named by a SETUP reply, forgotten after TEARDOWN
};

class Exchange {
 public:
  Exchange(const ProtocolHandler& handler, Transfer& t) : handler_(handler), t_(t) {}
  ZARNcode run();

 private:
  ZARNcode prepare();
  ZARNcode read_request_body();
  ZARNcode request_once(bool& again);
  ZARNcode acquire_connection(bool fresh);
  ZARNcode refuse_line_breaks(const RequestParts& parts);
  ZARNcode send_request(RtspConnection& state);
  ZARNcode receive_reply();
  ZARNcode deliver_reply(RtspConnection& state, bool& again);
  ZARNcode check_authentication(bool& again);

  const ProtocolHandler& handler_;
  Transfer& t_;
  net::Endpoint endpoint_;
  net::Route route_;
  net::Lease lease_;
  // Lives across the rounds, because what on_challenge learns from one reply shapes the
  // Authorization value of the next request.
  std::unique_ptr<auth::Authenticator> auth_;
  std::string method_;
  std::string url_;
  std::optional<std::string> body_;  // the request body, whole: resent after a 401
  // The number of the request now in flight, kept so that deliver_reply can hold the reply's CSeq
  // against it.
  long cseq_ = 0;
  ReplyReader reply_;
  std::vector<char> buffer_;
  // Unread bytes are buffer_[buffered_begin_, buffered_end_), and equal offsets mean none are
  // left. acquire_connection zeroes both, so an end of 0 also says that nothing has arrived on
  // this connection yet.
  size_t buffered_begin_ = 0;
  size_t buffered_end_ = 0;
  // Counts the resends already made for authentication: 0 during the first request.
  int auth_round_ = 0;
};

ZARNcode Exchange::prepare() {
  if (ZARNcode rc = net::endpoint_for(t_, handler_, endpoint_)) return rc;
  if (ZARNcode rc = net::choose_route(t_, endpoint_, false, route_)) return rc;
  const Options& o = t_.opts;
  // An empty custom request counts as none and gives OPTIONS.
  method_ = o.customrequest && !o.customrequest->empty() ? *o.customrequest : "OPTIONS";
  url_ = t_.url.str();
  auth::Credentials credentials;
  // Credentials set as an option win over those in the URL; with neither, the authenticator gets
  // default ones.
  if (o.userpwd)
    credentials = auth::parse_userpwd(*o.userpwd);
  else if (t_.url.has_user)
    credentials = {t_.url.user, t_.url.password, true};
  auth_ = std::make_unique<auth::Authenticator>(o.httpauth, std::move(credentials), endpoint_.host,
                                                o.gssapi_delegation, false);
  buffer_.resize(kReceiveBytes);
  return read_request_body();
}

// A body goes with the request when the caller uploads (-T) or posts
// (-d); it is kept whole because a challenge means sending it again.
ZARNcode Exchange::read_request_body() {
  const Options& o = t_.opts;
  if (o.upload) {
    // Makes the body present even if the upload turns out empty, so that send_request still
    // announces a length of 0 instead of no body at all.
    body_.emplace();
    std::vector<char> chunk(t_.buffer_size());
    for (;;) {
      size_t got = 0;
      if (ZARNcode rc = t_.read_upload_waiting(chunk.data(), chunk.size(), got)) return rc;
      if (got == 0) break;
      body_->append(chunk.data(), got);
    }
    // The total can be told only now, since the upload's size is found by reading it to its end.
    t_.set_upload_total(static_cast<zarn_off_t>(body_->size()));
  } else if (o.postfields) {
    // A negative size means the whole string. substr cuts at the string's end, so "abcdef" with
    // size 3 gives "abc" and with size 10 all six bytes.
    size_t size = o.postfieldsize >= 0 ? static_cast<size_t>(o.postfieldsize) : o.postfields->size();
    body_ = o.postfields->substr(0, size);
    t_.set_upload_total(static_cast<zarn_off_t>(body_->size()));
  }
  return ZARNE_OK;
}

ZARNcode Exchange::acquire_connection(bool fresh) {
  if (ZARNcode rc = net::acquire(t_, handler_, endpoint_, route_, lease_, fresh)) return rc;
  // A connection that already has state keeps it, which is what lets its CSeq numbers and session
  // run on; a new one starts at CSeq 1 with no session.
  if (!lease_.state<RtspConnection>()) lease_.set_state(std::make_unique<RtspConnection>());
  buffered_begin_ = buffered_end_ = 0;
  return ZARNE_OK;
}

// Builds the head from the connection's state and this transfer's options, then sends head and
// body separately. The state's CSeq must be taken exactly once per send, or check_reply would
// compare against the wrong number.
ZARNcode Exchange::send_request(RtspConnection& state) {
  RequestParts parts;
  parts.method = method_;
  parts.url = url_;
  parts.cseq = cseq_ = state.next_cseq++;
  parts.session = state.session;
  std::optional<std::string_view> body_view;
  if (body_) body_view = *body_;
  // Asked for on each send, so that a challenge taken in during the last round is answered in this
  // one.
  parts.authorization = auth_->field_value(method_, url_, body_view);
  if (t_.opts.useragent) parts.user_agent = *t_.opts.useragent;
  if (body_) {
    parts.body_length = static_cast<long long>(body_->size());
    parts.content_type = std::string(default_content_type(method_));
  }
  // Stands before the first send_all, so a refused request leaves no part of itself on the
  // connection.
  if (ZARNcode rc = refuse_line_breaks(parts)) return rc;
  std::string head = build_request(parts, t_.opts.httpheader);
  t_.mark_pretransfer();
  t_.debug(ZARNINFO_HEADER_OUT, head.data(), head.size());
  if (ZARNcode rc = lease_->send_all(t_, head.data(), head.size())) return rc;
  t_.info.request_size += static_cast<long>(head.size());
  // With an empty body the head, with its Content-Length of 0, is already the whole request.
  if (!body_ || body_->empty()) return ZARNE_OK;
  t_.debug(ZARNINFO_DATA_OUT, body_->data(), body_->size());
  if (ZARNcode rc = lease_->send_all(t_, body_->data(), body_->size())) return rc;
  t_.count_upload(body_->size());
  t_.info.request_size += static_cast<long>(body_->size());
  return ZARNE_OK;
}

// Feeds the reader from the buffer and reads from the connection only when the buffer has run dry.
// Bytes after the end of the reply stay between the two offsets, where request_once looks for
// them.
ZARNcode Exchange::receive_reply() {
  reply_.reset();
  bool first = true;
  for (;;) {
    if (buffered_begin_ == buffered_end_) {
      size_t got = 0;
      if (ZARNcode rc = lease_->recv_some(t_, buffer_.data(), buffer_.size(), got)) return rc;
      // A read of zero bytes means the server closed. Before any byte this is an empty answer,
      // later a broken one; interleaved frames count as bytes here, so a close after frames alone
      // is reported as mid-reply.
      if (got == 0)
        return t_.failf(first ? ZARNE_GOT_NOTHING : ZARNE_RECV_ERROR,
                        "The RTSP server closed the connection %s", first ? "without a reply" : "mid-reply");
      if (first) t_.mark_starttransfer();
      first = false;
      t_.count_download_wire(got);
      buffered_begin_ = 0;
      buffered_end_ = got;
    }
    size_t used = 0;
    ReplyReader::Result r =
        reply_.feed(buffer_.data() + buffered_begin_, buffered_end_ - buffered_begin_, used);
    buffered_begin_ += used;
    if (r == ReplyReader::Result::error)
      return t_.failf(reply_.error_code(), "%s", reply_.error_message().c_str());
    if (r == ReplyReader::Result::complete) return ZARNE_OK;
  }
}

// Sets again when the authenticator can answer a 401 and the round limit allows it. Any other
// status leaves it false and the reply stands as the final one.
ZARNcode Exchange::check_authentication(bool& again) {
  again = false;
  const codec::ResponseHeadParser& head = reply_.head();
  if (head.status() == 401) {
    ZARNcode rc = auth_->on_challenge(t_, head.get_all("WWW-Authenticate"), again);
    // Recorded before rc is looked at, so the caller learns what the server offered even when the
    // challenge fails.
    t_.info.httpauth_avail = static_cast<long>(auth_->offered());
    if (rc) return rc;
  }
  // Rounds 0 to 3 may each ask for another, which makes at most five requests. In round 4 the 401
  // is kept and delivered like any other reply.
  if (again && auth_round_ >= kMaxAuthRounds) {
    t_.infof("Giving up on authentication after %d rounds", auth_round_);
    again = false;
  }
  return ZARNE_OK;
}

// Matches the reply to the request first, so headers of a reply that belongs elsewhere never reach
// the caller. Headers are delivered in every round, the body only in the last.
ZARNcode Exchange::deliver_reply(RtspConnection& state, bool& again) {
  const codec::ResponseHeadParser& head = reply_.head();
  std::string error;
  if (ZARNcode rc = check_reply(head, cseq_, state.session, error)) {
    // A wrong CSeq or session means requests and replies are out of step, so later requests must
    // not use this connection.
    lease_->keep_alive = false;
    return t_.failf(rc, "%s", error.c_str());
  }
  // Has to follow check_reply, which may take a session from this very reply. A TEARDOWN answered
  // with 300 or above leaves the session in place.
  if (ends_session(method_) && head.status() < 300) state.session.clear();
  if (head.has_token("Connection", "close")) lease_->keep_alive = false;
  t_.info.response_code = head.status();
  for (std::string_view line : head.raw_lines()) {
    t_.debug(ZARNINFO_HEADER_IN, line.data(), line.size());
    if (ZARNcode rc = t_.deliver_header(line.data(), line.size())) return rc;
  }
  // Comes before the failonerror test, so a 401 that is about to be answered does not end the
  // transfer.
  if (ZARNcode rc = check_authentication(again)) return rc;
  // The body of an answered 401 is dropped here, since another reply will take its place.
  if (again) return ZARNE_OK;
  if (t_.opts.failonerror && head.status() >= 400)
    return t_.failf(ZARNE_HTTP_RETURNED_ERROR, "The requested URL returned error: %d%s%s",
                    head.status(), head.reason().empty() ? "" : " ", head.reason().c_str());
  const std::string& body = reply_.body();
  if (body.empty()) return ZARNE_OK;
  t_.set_download_total(static_cast<zarn_off_t>(body.size()));
  t_.debug(ZARNINFO_DATA_IN, body.data(), body.size());
  return t_.deliver_body(body.data(), body.size());
}

// One request and its reply; a reused connection that fails before any
// reply byte is given one more try on a new connection.
ZARNcode Exchange::request_once(bool& again) {
  for (int attempt = 0;; ++attempt) {
    if (ZARNcode rc = acquire_connection(attempt > 0)) return rc;
    bool reused = lease_.reused();
    // Fetched anew in each attempt, because a new connection brings its own numbering and session.
    RtspConnection& state = *lease_.state<RtspConnection>();
    ZARNcode rc = send_request(state);
    if (!rc) rc = receive_reply();
    if (rc && reused && attempt == 0 && reply_.head().status() == 0 && buffered_end_ == 0) {
      t_.infof("The reused connection failed before any reply; retrying on a new connection");
      lease_.discard();
      continue;
    }
    if (!rc) rc = deliver_reply(state, again);
    // Bytes beyond the reply (interleaved media after PLAY) would confuse
    // the next request on this connection.
    bool clean = !rc && buffered_begin_ == buffered_end_;
    // The lease ends with each round, so an authentication resend acquires again and takes the
    // CSeq and session of whichever connection it gets.
    net::release(t_, lease_, clean);
    return rc;
  }
}

ZARNcode Exchange::refuse_line_breaks(const RequestParts& parts) {
  // The result names the offending part; only "method" is not a header, so the message leaves out
  // that word for it.
  std::optional<std::string> field = request_line_break(parts, t_.opts.httpheader);
  if (!field) return ZARNE_OK;
  return t_.failf(ZARNE_BAD_FUNCTION_ARGUMENT,
                  "Refusing to send a request: the %s%s holds a CR or LF byte", field->c_str(),
                  *field == "method" ? "" : " header");
}

ZARNcode Exchange::run() {
  if (ZARNcode rc = prepare()) return rc;
  // The caller's texts are checked before any connection is made; the
  // parts that come later (session, credentials) are checked when sent.
  RequestParts early;
  early.method = method_;
  if (t_.opts.useragent) early.user_agent = *t_.opts.useragent;
  if (ZARNcode rc = refuse_line_breaks(early)) return rc;
  // The counter moves only when a round asked for another, which keeps it equal to the resends
  // made.
  for (;; ++auth_round_) {
    bool again = false;
    if (ZARNcode rc = request_once(again)) return rc;
    if (!again) return ZARNE_OK;
  }
}

ZARNcode perform(const ProtocolHandler& handler, Transfer& t) {
  Exchange exchange(handler, t);
  return exchange.run();
}

}  // namespace
}  // namespace zarn::rtsp

namespace zarn {
const ProtocolHandler rtsp_handler = {"rtsp", ZARNPROTO_RTSP, 554, kHandlerReusesConnections,
                                      rtsp::perform, nullptr};
}  // namespace zarn
