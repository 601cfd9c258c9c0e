// What the response means for the transfer: framing, redirects, failures,
// ranges, time conditions, decoding, and whether the connection stays.
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/transfer.h"
#include "codec/chunked.h"
#include "proto/http/content_decoding.h"
#include "proto/http/exchange.h"
#include "proto/http/hsts.h"
#include "proto/http/http2.h"
#include "proto/http/http.h"
#include "net/idn.h"
#include "util/dates.h"
#include "util/strings.h"

namespace zarn::http {

// Owns the decoders that the body sinks point to by raw pointer, so these must stay in place until
// the body has been read and finished.
struct Exchange::Decoders {
  std::unique_ptr<ChunkedDecoder> chunked;
  std::unique_ptr<ContentDecoderChain> transfer;  // transfer codings besides chunked
  std::unique_ptr<ContentDecoderChain> content;
};

namespace {

// Accepts digits with optional blanks around them, and writes `out` on success alone. "007" gives
// 7; an empty text, "-1" and "+5" fail.
bool parse_length(std::string_view text, int64_t& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Leading zeros carry no value; any length up to 2^63-1 is one.
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // Nineteen digits at most stay below 10^19, which fits in 64 unsigned bits, so the loop cannot
  // overflow. 9223372036854775808 gets through the loop and is then turned down by the signed
  // limit.
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  out = static_cast<int64_t>(value);
  return true;
}

// The last coding of a Transfer-Encoding list, lower case.
std::string last_coding(std::string_view value) {
  // The last coding is the outermost one and decides how the body ends: "gzip, Chunked" gives
  // "chunked".
  size_t comma = value.rfind(',');
  std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
  std::string out;
  for (char c : last)
    if (c != ' ' && c != '\t') out += ascii_tolower(c);
  return out;
}

// "bytes 100-199/500" -> first 100, total 500; "bytes */500" -> first -1.
bool parse_content_range(std::string_view value, int64_t& first, int64_t& total) {
  if (!istarts_with(value, "bytes")) return false;
  value.remove_prefix(5);
  while (!value.empty() && (value.front() == ' ' || value.front() == '=')) value.remove_prefix(1);
  size_t slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view span = value.substr(0, slash);
  std::string_view size = value.substr(slash + 1);
  total = -1;
  if (size != "*" && !parse_length(size, total)) return false;
  if (span == "*") {
    first = -1;
    return true;
  }
  size_t dash = span.find('-');
  // Just the start of the span is parsed, since check_resume() compares nothing else.
  return dash != std::string_view::npos && parse_length(span.substr(0, dash), first);
}

}  // namespace

// head_ and buffer_ refer into the scratch object from the transfer's caches, so scratch_ has to
// be initialised before them.
Exchange::Exchange(const ProtocolHandler& handler, Transfer& t)
    : handler_(handler),
      t_(t),
      scratch_(t.caches.get<ExchangeScratch>()),
      head_(scratch_.head),
      buffer_(scratch_.buffer),
      decoders_(std::make_unique<Decoders>()) {}
// Defined here because destroying the unique_ptr needs the full definition of Decoders.
Exchange::~Exchange() = default;

void Exchange::record_response_info() {
  TransferInfo& info = t_.info;
  info.response_code = head_.status();
  info.http_version = head_.version() == 10   ? ZARN_HTTP_VERSION_1_0
                      : head_.version() == 20 ? ZARN_HTTP_VERSION_2_0
                                              : ZARN_HTTP_VERSION_1_1;
  if (auto type = head_.get("Content-Type")) {
    info.content_type = std::string(*type);
    info.has_content_type = true;
  }
  if (t_.opts.filetime) {
    if (auto modified = head_.get("Last-Modified")) {
      if (auto when = parse_date(*modified)) info.filetime = static_cast<long>(*when);
    }
  }
  // HTTP/1.1 keeps the connection unless told to close, 1.0 the reverse.
  bool stays = head_.version() < 11 ? head_.has_token("Connection", "keep-alive")
                                    : !head_.has_token("Connection", "close");
  if (!stays) conn_->keep_alive = false;
}

// Decides how the end of the body is found, in order of precedence: no body at all,
// Transfer-Encoding, Content-Length, then the end of the connection. `length` comes back as -1
// unless a length is known and applies, or the response has no body.
ZARNcode Exchange::check_framing(Framing& framing, int64_t& length) {
  length = -1;
  auto codings = head_.get_all("Transfer-Encoding");
  std::string te;
  for (auto v : codings) te += (te.empty() ? "" : ", ") + std::string(v);
  auto lengths = head_.get_all("Content-Length");
  for (auto v : lengths) {
    int64_t one = 0;
    // Repeated fields are accepted when they agree: 5 and 5 give 5, but 5 and 6 fail, because the
    // two readings would end the body at different places.
    if (!parse_length(v, one) || (length >= 0 && one != length))
      return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "Invalid Content-Length in the response: '%.*s'",
                      static_cast<int>(v.size()), v.data());
    length = one;
  }
  int status = head_.status();
  if (!plan_.expects_body || status == 204 || status == 304 || head_.informational()) {
    framing = Framing::none;
    // The length is still reported, since a HEAD response uses it to tell the size of the
    // document.
    t_.set_download_total(length);
    return ZARNE_OK;
  }
  if (!te.empty()) {
    // Both framings at once is a sign of trouble: trust chunked, then close.
    if (!lengths.empty()) conn_->keep_alive = false;
    length = -1;
    // If chunked is not the last coding, nothing marks the end of the body except the end of the
    // connection.
    framing = last_coding(te) == "chunked" ? Framing::chunked : Framing::close;
    // Kept for make_body_sink(), which removes codings such as gzip after the chunks are taken
    // apart.
    transfer_codings_ = te;
  } else if (length >= 0 && !t_.opts.ignore_content_length) {
    framing = Framing::length;
  } else {
    length = -1;
    framing = Framing::close;
  }
  // Over HTTP/2 the end of the stream ends the body; the connection stays.
  if (framing == Framing::close && !framed_by_stream()) conn_->keep_alive = false;
  t_.set_download_total(length);
  return ZARNE_OK;
}

// plan_redirect() reads Location without testing for it, so it may be called just after this
// returned true.
bool Exchange::wants_redirect() const {
  int s = head_.status();
  bool redirecting = s == 300 || s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
  auto location = head_.get("Location");
  return redirecting && location && !location->empty();
}

// Records what the next round should send; choose_method() and choose_body() read it back when
// t_.round is above 0. A POST answered by 302 becomes a GET without a body unless postredir keeps
// it, while 307 and 308 leave method and body alone.
void Exchange::plan_redirect() {
  int status = head_.status();
  RedirectState& r = t_.redirect;
  r.location = std::string(*head_.get("Location"));
  r.status = status;
  r.from_url = t_.url.str();
  std::string next = plan_.semantic;
  bool body = plan_.body != nullptr;
  long keep_post = t_.opts.postredir;
  bool is_post = plan_.semantic == "POST";
  if (status == 303) {
    // 303 turns PUT into GET as well, not just POST; HEAD stays HEAD.
    if (next != "HEAD" && !(is_post && (keep_post & ZARN_REDIR_POST_303))) {
      next = "GET";
      body = false;
    }
  } else if (status == 301 || status == 302) {
    long bit = status == 301 ? ZARN_REDIR_POST_301 : ZARN_REDIR_POST_302;
    // Just POST changes here: a PUT answered by 301 is repeated as PUT with its body.
    if (is_post && !(keep_post & bit)) {
      next = "GET";
      body = false;
    }
  }
  r.method = next;
  r.send_body = body;
}

// Makes sure that the body about to be delivered continues the bytes the caller already has.
// Uploads and HEAD are not checked, and a status such as 404 passes through to the later steps.
ZARNcode Exchange::check_resume(bool& already_complete) {
  already_complete = false;
  zarn_off_t from = t_.opts.resume_from;
  if (from <= 0 || plan_.semantic != "GET") return ZARNE_OK;
  int status = head_.status();
  int64_t first = -1, total = -1;
  auto range = head_.get("Content-Range");
  bool have_range = range && parse_content_range(*range, first, total);
  if (status == 416) {
    if (have_range && first < 0 && total == from) {
      t_.infof("The file is already complete: nothing left to fetch after byte %lld",
               static_cast<long long>(from));
      already_complete = true;
      return ZARNE_OK;
    }
    // The body of this response is left unread, so the connection cannot serve another request.
    conn_->keep_alive = false;
    return t_.failf(ZARNE_BAD_DOWNLOAD_RESUME, "The server cannot resume the download at byte %lld",
                    static_cast<long long>(from));
  }
  if (status == 206) {
    // For a resume point of 100, "bytes 100-199/500" fits. A missing or different start would put
    // the bytes in the wrong place.
    if (!have_range || first != from) {
      conn_->keep_alive = false;
      return t_.failf(ZARNE_RANGE_ERROR,
                      "The server sent a range that does not start at the resume point %lld",
                      static_cast<long long>(from));
    }
    return ZARNE_OK;
  }
  if (status >= 200 && status < 300) {
    conn_->keep_alive = false;
    return t_.failf(ZARNE_RANGE_ERROR,
                    "The server ignored the request to resume at byte %lld and sent the whole "
                    "file; refusing to append it",
                    static_cast<long long>(from));
  }
  return ZARNE_OK;
}

// Builds the path of the body from the inside out: deliver, then content decoding, then transfer
// decoding, then chunks outermost. Received data runs through it the other way round, so each
// stage gets what the one before it unpacked.
ZARNcode Exchange::make_body_sink(Sink& sink, Framing framing) {
  Transfer& t = t_;
  Sink deliver = [&t](const char* d, size_t n) { return t.deliver_body(d, n); };
  Sink decoded = deliver;
  auto encoding = head_.get("Content-Encoding");
  if (encoding && t.opts.accept_encoding && t.opts.http_content_decoding) {
    auto chain = std::make_unique<ContentDecoderChain>(deliver);
    ZARNcode rc = chain->init(*encoding);
    // A coding that cannot be decoded is not fatal for content: the caller gets the bytes as they
    // came. Too many nested codings do fail the transfer.
    if (rc == ZARNE_BAD_CONTENT_ENCODING && !chain->too_deep()) {
      t.infof("%s; the body is passed on as received", chain->error_message().c_str());
    } else if (rc) {
      return t.failf(rc, "%s", chain->error_message().c_str());
    } else if (!chain->passthrough()) {
      // Ownership moves to decoders_ below, so the lambda keeps a plain pointer, valid as long as
      // the chain stays there.
      ContentDecoderChain* c = chain.get();
      decoded = [&t, c](const char* d, size_t n) {
        ZARNcode code = c->write(d, n);
        if (code == ZARNE_BAD_CONTENT_ENCODING) return t.failf(code, "%s", c->error_message().c_str());
        return code;
      };
      decoders_->content = std::move(chain);
    }
  }
  Sink unframed = decoded;
  if (!transfer_codings_.empty() && t.opts.http_transfer_decoding) {
    auto chain = std::make_unique<ContentDecoderChain>(decoded);
    ZARNcode rc = chain->init(transfer_codings_, EncodingSource::transfer_encoding);
    // Stricter than for content: a transfer coding that cannot be set up ends the transfer.
    if (rc) return t.failf(rc, "%s", chain->error_message().c_str());
    if (!chain->passthrough()) {
      ContentDecoderChain* c = chain.get();
      unframed = [&t, c](const char* d, size_t n) {
        ZARNcode code = c->write(d, n);
        if (code == ZARNE_BAD_CONTENT_ENCODING) return t.failf(code, "%s", c->error_message().c_str());
        return code;
      };
      decoders_->transfer = std::move(chain);
    }
  }
  if (framing != Framing::chunked) {
    sink = unframed;
    return ZARNE_OK;
  }
  decoders_->chunked = std::make_unique<ChunkedDecoder>(unframed);
  // With transfer decoding turned off the data still goes through this decoder, because it is what
  // recognises the end of the body.
  decoders_->chunked->set_raw(!t.opts.http_transfer_decoding);
  ChunkedDecoder* chunked = decoders_->chunked.get();
  sink = [this, &t, chunked](const char* d, size_t n) {
    size_t used = 0;
    ZARNcode rc = chunked->feed(d, n, used);
    // A sink can return nothing but a code, so the number of bytes consumed and the end of the
    // chunks are passed back through members. Both are set before the error test, so they are
    // current on failure too.
    chunk_used_ = used;
    chunk_done_ = chunked->done();
    if (rc == ZARNE_BAD_CHUNK_ENCODING) return t.failf(rc, "%s", chunked->error_message().c_str());
    return rc;
  };
  return ZARNE_OK;
}

// Reads an unwanted body through when it is small, so the connection can
// serve the next request; otherwise the connection is given up.
ZARNcode Exchange::drain(Framing framing, int64_t length) {
  // With no body to read, the connection is already at the start of the next response.
  if (framing == Framing::none) {
    clean_end_ = true;
    return ZARNE_OK;
  }
  // Without a length, chunks or a stream end, the body stops when the server closes, so reading it
  // through could not save the connection.
  bool endless = framing == Framing::close && !framed_by_stream();
  if (endless || (framing == Framing::length && length > kDrainLimit)) {
    conn_->keep_alive = false;
    return ZARNE_OK;
  }
  int64_t seen = 0;
  Sink discard = [&seen](const char*, size_t n) {
    seen += static_cast<int64_t>(n);
    // The error code is just a way to stop reading once the limit is passed. It matters for bodies
    // whose size is not known beforehand, and the caller of drain() does not see it.
    return seen > kDrainLimit ? ZARNE_WRITE_ERROR : ZARNE_OK;
  };
  if (framing == Framing::chunked) {
    auto chunked = std::make_unique<ChunkedDecoder>(discard);
    ChunkedDecoder* c = chunked.get();
    // Stored in the member, not left local, so the decoder outlives this block while `discard`
    // uses it.
    decoders_->chunked = std::move(chunked);
    discard = [this, c](const char* d, size_t n) {
      size_t used = 0;
      ZARNcode rc = c->feed(d, n, used);
      chunk_used_ = used;
      chunk_done_ = c->done();
      return rc;
    };
  }
  conn_->set_quiet(true);
  ZARNcode rc = read_body(framing, length, discard);
  conn_->set_quiet(false);
  if (rc) {
    // Not worth an error: the response itself was handled.
    conn_->keep_alive = false;
    return ZARNE_OK;
  }
  // Bytes left over after the body mean that the connection is not at a clean boundary, so it must
  // not be reused.
  clean_end_ = rest_begin_ == rest_end_;
  return ZARNE_OK;
}

// A server may ignore the condition and answer 200 all the same; its
// Last-Modified date still tells whether the body is wanted.
bool Exchange::condition_fails_by_date() {
  long condition = t_.opts.timecondition;
  // Other conditions, such as LASTMOD, are not decided by the date here, and a missing or
  // unreadable date lets the body through.
  if (condition != ZARN_TIMECOND_IFMODSINCE && condition != ZARN_TIMECOND_IFUNMODSINCE) return false;
  auto modified = head_.get("Last-Modified");
  if (!modified) return false;
  auto when = parse_date(*modified);
  if (!when) return false;
  // An equal date is not newer. With a timevalue of 1000 and a document dated 900 or 1000,
  // IFMODSINCE is not met and the body is dropped, while IFUNMODSINCE is met.
  bool newer = *when > t_.opts.timevalue;
  bool met = condition == ZARN_TIMECOND_IFMODSINCE ? newer : !newer;
  if (met) return false;
  t_.infof("The server ignored the time condition: the document %s since then "
           "(Last-Modified: %.*s); no body is transferred",
           newer ? "was modified" : "was not modified", static_cast<int>(modified->size()),
           modified->data());
  return true;
}

// Handles one final response, in an order that matters: framing comes first because each early
// exit needs it to drain the body, and authentication comes before redirects and errors because a
// 401 may still be answered. When it succeeds, clean_end_ tells send_and_receive() whether to keep
// the connection.
ZARNcode Exchange::handle_response() {
  clean_end_ = false;
  record_response_info();
  Framing framing = Framing::none;
  int64_t length = -1;
  if (ZARNcode rc = check_framing(framing, length)) return rc;
  take_cookies();
  // Only the first Strict-Transport-Security field counts (RFC 6797 8.1).
  if (tls_)
    if (auto sts = head_.get("Strict-Transport-Security")) take_sts_header(t_, host_, *sts);
  if (ZARNcode rc = check_auth(auth_again_)) return rc;
  if (auth_again_) return drain(framing, length);
  int status = head_.status();
  if (status == 101) {
    // Nothing here asked for another protocol: what follows is not HTTP.
    conn_->keep_alive = false;
    return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "The server switched protocols (101) unasked");
  }
  if (status == 417 && plan_.expect_continue && !expect_refused_) {
    // The expectation itself was refused: once more, plainly.
    t_.infof("The server refused \"Expect: 100-continue\" (417); sending again without it");
    expect_refused_ = true;
    // Borrows the authentication flag to ask run() for another round. expect_refused_ is set
    // first, so the next plan has no Expect and this branch cannot be taken twice.
    auth_again_ = true;
    return drain(framing, length);
  }
  long condition = t_.opts.timecondition;
  if ((condition == ZARN_TIMECOND_IFMODSINCE && status == 304) ||
      (condition == ZARN_TIMECOND_IFUNMODSINCE && status == 412)) {
    t_.info.condition_unmet = 1;
    t_.infof("The time condition was not met; no body is transferred");
    return drain(framing, length);
  }
  if (status == 200 && condition_fails_by_date()) {
    t_.info.condition_unmet = 1;
    return drain(framing, length);
  }
  if (wants_redirect()) {
    // Recorded even when redirects are not followed; in that case the response goes on and its
    // body is delivered like any other.
    plan_redirect();
    if (t_.opts.followlocation) return drain(framing, length);
  }
  bool already_complete = false;
  // Comes after redirects, so a followed 302 is not measured against the resume point.
  if (ZARNcode rc = check_resume(already_complete)) return rc;
  if (already_complete) return drain(framing, length);
  if (t_.opts.failonerror && status >= 400) {
    conn_->keep_alive = false;
    std::string reason = head_.reason();
    return t_.failf(ZARNE_HTTP_RETURNED_ERROR, "The requested URL returned error: %d%s%s", status,
                    reason.empty() ? "" : " ", reason.c_str());
  }
  // An unknown length is -1 and passes this test, so it covers announced sizes alone.
  if (t_.opts.maxfilesize > 0 && length > t_.opts.maxfilesize)
    return t_.failf(ZARNE_FILESIZE_EXCEEDED, "Maximum file size exceeded");
  if (framing == Framing::none) {
    clean_end_ = true;
    return ZARNE_OK;
  }
  Sink sink;
  // Made only now, when the body is known to be wanted; the earlier exits use the discarding sink
  // in drain().
  if (ZARNcode rc = make_body_sink(sink, framing)) return rc;
  if (ZARNcode rc = read_body(framing, length, sink)) return rc;
  // The transfer chain is finished before the content chain because what it still holds flows into
  // the latter. The other order would end content decoding too early.
  if (decoders_->transfer) {
    if (ZARNcode rc = decoders_->transfer->finish())
      return t_.failf(rc, "%s", decoders_->transfer->error_message().c_str());
  }
  if (decoders_->content) {
    if (ZARNcode rc = decoders_->content->finish())
      return t_.failf(rc, "%s", decoders_->content->error_message().c_str());
  }
  if (decoders_->chunked) {
    // Trailer fields arrive after the last chunk, so the caller receives these header lines after
    // the body.
    for (const std::string& line : decoders_->chunked->trailers()) {
      t_.debug(ZARNINFO_HEADER_IN, line.data(), line.size());
      if (ZARNcode rc = t_.deliver_header(line.data(), line.size())) return rc;
    }
  }
  // A body that ends with the connection leaves nothing to reuse, except over HTTP/2, where just
  // the stream ends. Unread bytes also rule out reuse.
  clean_end_ = (framing != Framing::close || framed_by_stream()) && rest_begin_ == rest_end_;
  return ZARNE_OK;
}

// Sets up what stays the same for the whole exchange (endpoint, buffer, route, authenticators),
// then repeats the request while a round asks for it. check_auth() caps the authentication rounds
// and expect_refused_ allows one resend after a 417, so the loop ends.
ZARNcode Exchange::run() {
  if (ZARNcode rc = net::endpoint_for(t_, handler_, endpoint_)) return rc;
  tls_ = endpoint_.tls;
  default_port_ = handler_.default_port;
  host_ = endpoint_.host;
  port_ = endpoint_.port;
  // Connections set up to offer HTTP/2 differ from plain HTTP/1.1 ones.
  endpoint_.add_layers = add_http2_layer;
  if (wants_http2()) {
    // Marks the connection key, so a request that wants HTTP/2 is not given a connection set up
    // without it, and prior knowledge is kept apart again as "h2-direct".
    endpoint_.key_extra = "h2";
    const bool direct = !tls_ && t_.opts.http_version == ZARN_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
    if (direct) endpoint_.key_extra += "-direct";
    if (t_.opts.ssl_enable_alpn) endpoint_.alpn = {"h2", "http/1.1"};
    // An upgrade asks on the first request; until then nothing is shared.
    endpoint_.multiplex = tls_ ? t_.opts.ssl_enable_alpn != 0 : direct;
  }
  if (tls_ && endpoint_.alpn.empty()) endpoint_.alpn = {"http/1.1"};
  buffer_.resize(t_.opts.buffersize > 0 ? t_.buffer_size() : kDefaultReceiveBuffer);
  // The route comes first because setup_auth() looks at it to see whether a forwarding proxy needs
  // its own login.
  if (ZARNcode rc = net::choose_route(t_, endpoint_, true, route_)) return rc;
  if (ZARNcode rc = setup_auth()) return rc;
  for (;; ++auth_round_) {
    bool resend = false;
    if (ZARNcode rc = send_and_receive(resend)) return rc;
    if (!resend) return ZARNE_OK;
  }
}

// One request, sent again when it never reached a server that acts on it:
// once on a new connection when a reused one turns out dead, and up to
// kMaxRefusedRetries times on a connection shared with others when the
// server declined it unprocessed (an HTTP/2 server ending its connection
// after so many requests declines every stream past that point, so the
// transfers it turned away go on together over the next connection).
// `resend` when authentication wants the request made again.
ZARNcode Exchange::send_and_receive(bool& resend) {
  auth_again_ = false;
  // Planned once for the round: the retries in the loop send the same head again, so just the body
  // has to be rewound.
  if (ZARNcode rc = plan_request()) return rc;
  bool fresh = false;
  bool retried_fresh = false;
  int refusals = 0;
  for (;;) {
    if (ZARNcode rc = acquire_connection(fresh)) return rc;
    ZARNcode rc = exchange_once();
    // Asked while conn_ is still set, since prepare_to_send_again() drops the connection.
    const bool refused = rc != ZARNE_OK && conn_ && conn_->top().request_refused(t_);
    // Refusals are counted apart from the single retry on a new connection. After
    // kMaxRefusedRetries of them the next refusal takes the branch below, and once that is used up
    // the error is returned.
    if (refused && refusals < kMaxRefusedRetries) {
      ++refusals;
      t_.infof("The server declined the request without acting on it; sending it again");
      fresh = false;
    } else if (rc != ZARNE_OK && (retry_ || refused) && !retried_fresh) {
      retried_fresh = true;
      t_.infof(retry_ ? "The reused connection failed before any reply; retrying on a new connection"
                      : "The server declined the request again; retrying on a new connection");
      fresh = true;
    } else {
      // The connection is given back as reusable only after success with a clean end; after an
      // error it may stand in the middle of a response.
      release_connection(rc == ZARNE_OK && clean_end_);
      // An error wins over a wish to authenticate again, so run() does not start another round
      // after a failure.
      resend = rc == ZARNE_OK && auth_again_;
      return rc;
    }
    if (ZARNcode again = prepare_to_send_again()) return again;
  }
}

// Clears away the failed attempt: the connection is discarded and its pointer reset so that
// nothing uses it afterwards, the recorded failure is forgotten, and the body goes back to its
// start. A body that cannot be rewound ends the retries with that error.
ZARNcode Exchange::prepare_to_send_again() {
  lease_.discard();
  conn_ = nullptr;
  t_.forget_failure();
  return plan_.body ? plan_.body->rewind(t_) : ZARNE_OK;
}

// The exchange lives for this one call, so what a later round must know, such as the redirect, has
// to be left in the transfer.
ZARNcode perform(const ProtocolHandler& handler, Transfer& t) {
  Exchange exchange(handler, t);
  return exchange.run();
}

}  // namespace zarn::http

namespace zarn {
// run() takes 80 from here as the default port, which is why host_field() leaves ":80" out.
const ProtocolHandler http_handler = {"http", ZARNPROTO_HTTP, 80, kHandlerReusesConnections,
                                      http::perform, nullptr};
}  // namespace zarn
