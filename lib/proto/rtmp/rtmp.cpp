#include "proto/rtmp/rtmp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/transfer.h"
#include "net/connector.h"
#include "proto/rtmp/rtmp_api.h"

namespace zarn::rtmp {
namespace {

// librtmp's own limit on a silent server, used when the handle has none.
constexpr long kDefaultQuietMs = 30'000;

struct SessionFreer {
  void operator()(RTMP* r) const {
    const RtmpApi& api = rtmp_api();
    api.close(r);
    api.free(r);
  }
};
using Session = std::unique_ptr<RTMP, SessionFreer>;

// rtmps and rtmpts: TLS, run by librtmp.
bool uses_tls(const ProtocolHandler& handler) {
  std::string_view scheme = handler.scheme;
  return scheme == "rtmps" || scheme == "rtmpts";
}

class Stream {
 public:
  Stream(const ProtocolHandler& handler, Transfer& t)
      : handler_(handler), t_(t), api_(rtmp_api()), capture_(t) {}
  ZARNcode run();

 private:
  ZARNcode connect();
  ZARNcode hand_over_socket();
  ZARNcode start_session();
  ZARNcode play();
  ZARNcode publish();
  ZARNcode librtmp_failed(ZARNcode code, const char* what);
  ZARNcode stream_refused();
  long quiet_limit_ms() const;
  // Runs one of librtmp's blocking calls (see Transfer::run_blocking): a
  // multi's other transfers go on meanwhile.
  template <class Call>
  ZARNcode blocking(Call call);

  const ProtocolHandler& handler_;
  Transfer& t_;
  const RtmpApi& api_;
  MessageCapture capture_;
  net::Lease lease_;
  std::string url_;  // librtmp keeps pointers into it
  Session session_;
};

ZARNcode Stream::connect() {
  net::Endpoint endpoint;
  if (ZARNcode rc = net::endpoint_for(t_, handler_, endpoint)) return rc;
  if (ZARNcode rc = net::acquire(t_, handler_, endpoint, lease_)) return rc;
  // The library writes to the socket itself, past any layer of ours.
  if (!lease_->raw_socket_usable())
    return t_.failf(ZARNE_COULDNT_CONNECT, "librtmp cannot talk through this connection's proxy layer");
  return ZARNE_OK;
}

// How long one of librtmp's own blocking reads may last: what is left of
// the overall time-out, else its usual half minute.
long Stream::quiet_limit_ms() const {
  long left = t_.time_left_ms();
  return left < 0 ? kDefaultQuietMs : std::max(1L, left);
}

// librtmp reads and writes in blocking calls. It gets its own descriptor
// of the connected socket, switched to blocking, with time-outs on both
// directions; the transfer waits for data itself between reads.
ZARNcode Stream::hand_over_socket() {
  int fd = ::dup(lease_->fd());
  if (fd < 0) return t_.failf(ZARNE_OUT_OF_MEMORY, "No descriptor left for the RTMP connection");
  session_->m_sb.sb_socket = fd;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  long ms = quiet_limit_ms();
  timeval limit{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return ZARNE_OK;
}

ZARNcode Stream::librtmp_failed(ZARNcode code, const char* what) {
  if (t_.timed_out() || api_.is_timed_out(session_.get())) return t_.timeout_error();
  const std::string& why = capture_.last_error();
  if (why.find("StreamNotFound") != std::string::npos)
    return t_.failf(ZARNE_REMOTE_FILE_NOT_FOUND, "The RTMP server has no such stream: %s",
                    why.c_str());
  return t_.failf(code, "RTMP %s failed%s%s", what, why.empty() ? "" : ": ", why.c_str());
}

// The server would not play or take the stream: a missing stream says so,
// a missing application just ends the session.
ZARNcode Stream::stream_refused() {
  const char* what = t_.opts.upload ? "publishing" : "playing";
  const std::string& why = capture_.last_error();
  if (t_.timed_out() || api_.is_timed_out(session_.get()) ||
      why.find("StreamNotFound") != std::string::npos)
    return librtmp_failed(ZARNE_RECV_ERROR, what);
  const AVal& app = session_->Link.app;
  return t_.failf(ZARNE_RECV_ERROR,
                  "The RTMP server ended the session before %s began; does it have an "
                  "application '%.*s'? (librtmp: %s)",
                  what, app.av_len, app.av_val ? app.av_val : "", why.c_str());
}

template <class Call>
ZARNcode Stream::blocking(Call call) {
  ZARNcode rc = t_.run_blocking(
      [this, &call] {
        MessageCapture::Here here(capture_);
        call();
      },
      // The transfer has to end: the blocked call returns once its socket is shut.
      [this] { ::shutdown(session_->m_sb.sb_socket, SHUT_RDWR); });
  capture_.flush();
  return rc;
}

ZARNcode Stream::start_session() {
  session_.reset(api_.alloc());
  if (!session_) return t_.failf(ZARNE_OUT_OF_MEMORY, "Cannot make an RTMP session");
  api_.init(session_.get());
  url_ = t_.url.str();
  if (!api_.setup_url(session_.get(), url_.data()))
    return t_.failf(ZARNE_URL_MALFORMAT, "librtmp cannot use the URL %s", url_.c_str());
  session_->Link.timeout = static_cast<int>(std::max<long>(1, quiet_limit_ms() / 1000));
  if (t_.opts.upload) api_.enable_write(session_.get());
  if (ZARNcode rc = hand_over_socket()) return rc;
  bool done = false;
  if (ZARNcode rc = blocking([&] { done = api_.connect1(session_.get(), nullptr); })) return rc;
  if (!done) return librtmp_failed(ZARNE_COULDNT_CONNECT, "handshake");
  t_.mark_appconnect();
  t_.mark_pretransfer();
  if (ZARNcode rc = blocking([&] { done = api_.connect_stream(session_.get(), 0); })) return rc;
  if (!done) return stream_refused();
  return ZARNE_OK;
}

ZARNcode Stream::play() {
  std::vector<char> buffer(std::max<size_t>(t_.buffer_size(), 16 * 1024));
  bool first = true;
  for (;;) {
    // Data librtmp has buffered is read at once; otherwise wait here, where
    // time-outs, the progress function and pauses apply.
    if (ZARNcode rc = t_.hold_for_rate(false)) return rc;
    if (session_->m_sb.sb_size <= 0) {
      if (ZARNcode rc = lease_->wait_for(t_, true, false)) return rc;
    }
    int got = 0;
    if (ZARNcode rc = blocking([&] {
          got = api_.read(session_.get(), buffer.data(), static_cast<int>(buffer.size()));
        }))
      return rc;
    if (got < 0) return librtmp_failed(ZARNE_RECV_ERROR, "read");
    if (got == 0) {
      if (t_.timed_out() || api_.is_timed_out(session_.get())) return t_.timeout_error();
      return ZARNE_OK;  // the stream ended
    }
    if (first) t_.mark_starttransfer();
    first = false;
    t_.count_download_wire(static_cast<size_t>(got));
    if (ZARNcode rc = t_.deliver_body(buffer.data(), static_cast<size_t>(got))) return rc;
  }
}

ZARNcode Stream::publish() {
  // librtmp takes FLV data in pieces of any size, so the handle's buffer
  // size (which a rate limit shrinks) sets the pace.
  std::vector<char> buffer(t_.buffer_size());
  if (t_.opts.infilesize >= 0) t_.set_upload_total(t_.opts.infilesize);
  for (;;) {
    size_t got = 0;
    if (ZARNcode rc = t_.read_upload_waiting(buffer.data(), buffer.size(), got)) return rc;
    if (got == 0) return ZARNE_OK;
    if (ZARNcode hold = t_.hold_for_rate(true)) return hold;
    int sent = 0;
    if (ZARNcode rc = blocking([&] {
          sent = api_.write(session_.get(), buffer.data(), static_cast<int>(got));
        }))
      return rc;
    if (sent <= 0) return librtmp_failed(ZARNE_SEND_ERROR, "write");
    t_.count_upload(got);
    if (ZARNcode tick = t_.tick()) return tick;
  }
}

ZARNcode Stream::run() {
  if (!api_.unavailable.empty())
    return t_.failf(ZARNE_FAILED_INIT, "RTMP is not available: %s", api_.unavailable.c_str());
  // librtmp's TLS trusts any certificate: only an explicit -k may accept that.
  if (uses_tls(handler_) && t_.opts.ssl_verifypeer)
    return t_.failf(ZARNE_SSL_CONNECT_ERROR,
                    "librtmp cannot check the certificate of an %s server; use -k to go on "
                    "without that check",
                    handler_.scheme);
  if (ZARNcode rc = connect()) return rc;
  ZARNcode rc = start_session();
  if (!rc) rc = t_.opts.upload ? publish() : play();
  session_.reset();  // says goodbye and closes librtmp's descriptor
  lease_.discard();
  return rc;
}

ZARNcode perform(const ProtocolHandler& handler, Transfer& t) {
  Stream stream(handler, t);
  return stream.run();
}

}  // namespace
}  // namespace zarn::rtmp

namespace zarn {
// librtmp's default ports: 1935 for RTMP itself, those of HTTP and HTTPS for
// the tunnelled and TLS variants. TLS is librtmp's, over the plain socket.
const ProtocolHandler rtmp_handler = {"rtmp", ZARNPROTO_RTMP, 1935, 0, rtmp::perform, nullptr};
const ProtocolHandler rtmpe_handler = {"rtmpe", ZARNPROTO_RTMP, 1935, 0, rtmp::perform, nullptr};
const ProtocolHandler rtmps_handler = {"rtmps", ZARNPROTO_RTMP, 443, 0, rtmp::perform, nullptr};
const ProtocolHandler rtmpt_handler = {"rtmpt", ZARNPROTO_RTMP, 80, 0, rtmp::perform, nullptr};
const ProtocolHandler rtmpte_handler = {"rtmpte", ZARNPROTO_RTMP, 80, 0, rtmp::perform, nullptr};
const ProtocolHandler rtmpts_handler = {"rtmpts", ZARNPROTO_RTMP, 443, 0, rtmp::perform, nullptr};
}  // namespace zarn
