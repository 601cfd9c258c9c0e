// The HTTP/2 translating filter: HTTP/1.1 request bytes in, one nghttp2
// stream per request, the response out again in HTTP/1.1 text form.
#include "proto/http/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "core/transfer.h"
#include "codec/response_head.h"
#include "net/connection.h"
#include "net/connector.h"
#include "net/tls.h"
#include "util/base64.h"
#include "util/strings.h"

namespace zarn::http {

namespace {

// Big windows: a single download should be limited by the link, not by
// flow control round trips.
constexpr int32_t kStreamWindow = 16 * 1024 * 1024;
constexpr int32_t kConnectionWindow = 64 * 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// Upload bytes held back before send() asks the caller to wait.
constexpr size_t kMaxQueuedBody = 4 * 1024 * 1024;

// Fields that belong to one HTTP/1.1 hop and are forbidden in HTTP/2.
bool hop_by_hop(std::string_view lower_name) {
  for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                             "upgrade", "host", "expect", "http2-settings", "te"})
    if (lower_name == n) return true;
  return false;
}

// One HTTP/1.1 request head as the engine wrote it.
struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // names lower case
  std::string authority;
  int64_t content_length = -1;
  bool chunked = false;
  bool has_connection_field = false;

  bool parse(std::string_view text) {
    size_t end = text.find("\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view line = text.substr(0, end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
    method = line.substr(0, sp1);
    target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = end + 2;
    while (pos < text.size()) {
      size_t next = text.find("\r\n", pos);
      if (next == std::string_view::npos || next == pos) break;
      std::string_view field = text.substr(pos, next - pos);
      pos = next + 2;
      size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = ascii_lower(trim_line(field.substr(0, colon)));
      std::string value(trim_line(field.substr(colon + 1)));
      if (name == "host") authority = value;
      if (name == "content-length") content_length = std::strtoll(value.c_str(), nullptr, 10);
      if (name == "transfer-encoding" && ascii_lower(value).find("chunked") != std::string::npos)
        chunked = true;
      if (name == "connection") has_connection_field = true;
      fields.emplace_back(std::move(name), std::move(value));
    }
    return true;
  }
  bool has_body() const { return chunked || content_length > 0; }
};

// Undoes the engine's chunked framing of an upload (it is our own,
// well-formed output, so no recovery from junk is needed).
class Dechunker {
 public:
  // Appends payload bytes of `data` to `out`; returns false on bad framing.
  bool feed(const char* data, size_t length, std::string& out) {
    for (size_t i = 0; i < length;) {
      if (state_ == State::data) {
        size_t take = std::min<size_t>(left_, length - i);
        out.append(data + i, take);
        i += take;
        left_ -= take;
        if (left_ == 0) state_ = State::data_end;
        continue;
      }
      char c = data[i++];
      if (state_ == State::size) {
        if (c == '\n') {
          left_ = std::strtoull(line_.c_str(), nullptr, 16);
          line_.clear();
          state_ = left_ ? State::data : State::trailer;
        } else if (c != '\r') {
          line_ += c;
          if (line_.size() > 32) return false;
        }
      } else if (state_ == State::data_end) {
        if (c == '\n') state_ = State::size;
      } else if (state_ == State::trailer) {
        if (c == '\n') {
          if (line_.empty()) state_ = State::done;
          line_.clear();
        } else if (c != '\r') {
          line_ += c;
        }
      }
    }
    return true;
  }
  bool done() const { return state_ == State::done; }

 private:
  enum class State { size, data, data_end, trailer, done };
  State state_ = State::size;
  std::string line_;
  size_t left_ = 0;
};

enum class Mode { h2, upgrade_pending, upgrade_sent, passthrough };

// Bounds on what a server may make this side do or hold, as current HTTP/2
// implementations set them: queued acknowledgements (SETTINGS and PING
// floods), entries of one SETTINGS frame, CONTINUATION frames of one header
// block, stream resets, and the size of one decoded header block.
constexpr size_t kMaxQueuedAcks = 1000;
constexpr size_t kMaxSettingsEntries = 32;
constexpr size_t kMaxContinuations = 8;
constexpr uint64_t kResetBurst = 1000;
constexpr uint64_t kResetsPerSecond = 33;
constexpr size_t kMaxHeaderBlock = 100 * 1024;

struct OptionDeleter {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

std::unique_ptr<nghttp2_option, OptionDeleter> limits() {
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) return nullptr;
  nghttp2_option_set_max_outbound_ack(option, kMaxQueuedAcks);
  nghttp2_option_set_max_settings(option, kMaxSettingsEntries);
  nghttp2_option_set_max_continuations(option, kMaxContinuations);
  nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);
  // Windows open again only as each stream's reader takes the data, so a
  // slow transfer holds back its own stream and not the others.
  nghttp2_option_set_no_auto_window_update(option, 1);
  return std::unique_ptr<nghttp2_option, OptionDeleter>(option);
}

// One request and its response on a session: what the engine of one
// transfer sends and reads through the session filter.
struct Stream {
  Transfer* owner = nullptr;

  // The request being taken from the engine.
  std::string head_text;
  bool head_done = false;
  RequestHead request;
  Dechunker dechunker;
  int64_t body_left = 0;
  std::string body_queue;
  size_t body_pos = 0;
  bool body_eof = false;

  // The response being handed back.
  int32_t id = -1;
  std::string pending_head;   // head lines of the headers block being received
  bool final_head_seen = false;
  std::string in;
  size_t read_pos = 0;
  size_t unconsumed = 0;      // DATA bytes in `in` not yet given back to flow control
  bool done = false;
  uint32_t error = NGHTTP2_NO_ERROR;
  bool we_reset = false;      // the stream's reset was ours, after a complaint
  bool awaiting_reader = false;  // waits for the reading user to wake it
  bool finished = false;      // the response ended and was read to its end
  bool refused = false;       // the server declined the request unprocessed

  bool has_unread() const { return read_pos < in.size(); }
  size_t queued_body() const { return body_queue.size() - body_pos; }
};

// The HTTP/2 session on one connection, shared by the streams of every
// transfer that uses the connection at the same time. Each call names its
// transfer, whose stream it serves. Only one of them waits on the socket
// at a time (the reader); it reads for everybody and wakes those whose
// stream got something, so a thousand streams never poll one socket.
class Http2Session final : public net::Filter {
 public:
  explicit Http2Session(Mode mode, bool tls) : mode_(mode), tls_(tls) {}
  ~Http2Session() override {
    if (session_) nghttp2_session_del(session_);
  }

  ZARNcode connect(Transfer& t, net::Connection& conn) override;
  net::IoResult send(Transfer& t, const char* data, size_t length) override;
  net::IoResult recv(Transfer& t, char* buffer, size_t capacity) override;
  bool data_pending() const override;
  void shutdown() override;
  bool idle_input_is_harmless(Transfer& t) override;
  size_t room_for_streams() const override;
  void end_use(Transfer& t) override;
  bool request_refused(const Transfer& t) const override;
  const char* name() const override { return "HTTP/2"; }

  bool active() const { return mode_ == Mode::h2; }
  void announce_upgrade(Transfer& t, std::string& head);
  // Reads until the server's first SETTINGS arrived, so that its stream
  // limit is known before other transfers join.
  ZARNcode await_server_settings(Transfer& t, net::Connection& conn);

 private:
  // --- nghttp2 callbacks ---
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* self);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                             void* self);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source*, void* self);
  // What nghttp2 found wrong with the server's frames, and what it sent
  // back about it (a RST_STREAM or GOAWAY of our own): errors the client
  // detects are reported as such, not as something the server did.
  static int on_error(nghttp2_session*, int lib_error, const char* message, size_t length,
                      void* self);
  static int on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int lib_error,
                              void* self);
  static int on_frame_sent(nghttp2_session*, const nghttp2_frame* frame, void* self);
  net::IoResult protocol_failure(Transfer& t);

  Stream* stream_of(const Transfer& t);
  Stream* stream_with_id(int32_t id);
  // The stream a new or continued request of `t` goes on.
  Stream& stream_for_request(Transfer& t);
  // Forgets the stream's id, ending it on the wire if it is still open.
  void retire_stream(Stream& s);
  // Tells the stream's transfer, when it is not the one running now, that
  // its stream has news.
  void notify(Stream& s);
  // The reader is done reading: another waiting stream takes over.
  void hand_over_reading();
  // Frames queued by `s`'s transfer leave now when it may write, or with
  // the reader's next turn: requests of many streams then go out together.
  net::IoResult flush_or_nudge(Transfer& t, Stream& s);
  bool output_waiting() const {
    return out_pos_ < out_.size() || (session_ && nghttp2_session_want_write(session_));
  }

  ZARNcode start_session(Transfer& t, const uint8_t* upgrade_settings, size_t settings_length,
                         bool head_request);
  net::IoResult take_request_bytes(Transfer& t, Stream& s, const char* data, size_t length);
  ZARNcode submit(Transfer& t, Stream& s);
  net::IoResult fail(Transfer& t, ZARNcode code, const char* format, const char* detail);
  // Moves frames nghttp2 wants to send into out_ and out_ to the socket.
  net::IoResult pump_out(Transfer& t);
  // Reads what the layer below has and feeds it to nghttp2.
  net::IoResult pump_in(Transfer& t);
  net::IoResult feed(Transfer& t, const uint8_t* data, size_t length);
  net::IoResult stream_recv(Transfer& t, Stream& s, char* buffer, size_t capacity);
  net::IoResult read_for_stream(Transfer& t, Stream& s, char* buffer, size_t capacity);
  net::IoResult finish_stream(Transfer& t, Stream& s);
  net::IoResult upgrade_recv(Transfer& t, char* buffer, size_t capacity);
  void rewrite_for_upgrade(Transfer& t, Stream& s);
  std::string upgrade_fields();
  net::IoResult copy_out(Stream& s, char* buffer, size_t capacity);
  net::IoResult copy_raw(char* buffer, size_t capacity);

  Mode mode_;
  bool tls_;
  bool upgrade_in_head_ = false;  // the engine's head carries the upgrade fields
  net::Filter* lower_ = nullptr;
  nghttp2_session* session_ = nullptr;

  std::map<const Transfer*, std::unique_ptr<Stream>> streams_;
  std::map<int32_t, Stream*> by_id_;
  const Transfer* running_ = nullptr;  // whose call is being served
  Stream* reader_ = nullptr;           // the stream whose transfer waits on the socket
  bool server_settings_seen_ = false;

  // During one recv: the caller's buffer, filled straight from DATA frames.
  Stream* direct_stream_ = nullptr;
  char* direct_ = nullptr;
  size_t direct_room_ = 0;
  size_t direct_used_ = 0;

  std::string protocol_error_;   // nghttp2's first complaint about the server's frames
  bool we_ended_session_ = false;  // we sent a GOAWAY with an error code
  bool broken_ = false;            // nghttp2 refused the server's bytes: the session is over

  std::string out_;            // frames not yet taken by the layer below
  size_t out_pos_ = 0;
  std::string raw_;            // HTTP/1.1 bytes read before or instead of a switch
  size_t raw_pos_ = 0;
  std::string upgrade_reply_;  // the settings sent with an upgrade request
};

Http2Session* self_of(void* p) { return static_cast<Http2Session*>(p); }

// Streams of at most this many transfers share one session, whatever the
// server allows: more gain nothing and make one connection's loss costlier.
constexpr uint32_t kMaxSharedStreams = 100;

Stream* Http2Session::stream_of(const Transfer& t) {
  auto it = streams_.find(&t);
  return it == streams_.end() ? nullptr : it->second.get();
}

Stream* Http2Session::stream_with_id(int32_t id) {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

void Http2Session::notify(Stream& s) {
  if (s.owner && s.owner != running_) {
    s.awaiting_reader = false;
    s.owner->waiter().wake();
  }
}

net::IoResult Http2Session::flush_or_nudge(Transfer& t, Stream& s) {
  if (!reader_ || reader_ == &s) return pump_out(t);
  if (output_waiting()) reader_->owner->waiter().wake();
  return {net::IoStatus::ok, 0};
}

void Http2Session::hand_over_reading() {
  reader_ = nullptr;
  for (auto& [owner, s] : streams_) {
    if (!s->awaiting_reader) continue;
    s->awaiting_reader = false;
    reader_ = s.get();
    s->owner->waiter().wake();
    return;
  }
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                            size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                            void* p) {
  Http2Session* f = self_of(p);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = f->stream_with_id(frame->hd.stream_id);
  if (!s || s->final_head_seen) return 0;  // trailers: the body is already on its way
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (s->pending_head.size() + namelen + valuelen > kMaxHeaderBlock) {
    f->protocol_error_ = "header block larger than " + std::to_string(kMaxHeaderBlock) + " bytes";
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (n == ":status") {
    s->pending_head = "HTTP/2 " + std::string(v) + "\r\n" + s->pending_head;
    return 0;
  }
  if (!n.empty() && n[0] == ':') return 0;
  s->pending_head.append(n).append(": ").append(v).append("\r\n");
  return 0;
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  Http2Session* f = self_of(p);
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK))
    f->server_settings_seen_ = true;
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_GOAWAY) {
    // Uploads waiting for window, or everybody when the server is leaving.
    for (auto& [owner, s] : f->streams_)
      if (frame->hd.type == NGHTTP2_GOAWAY || frame->hd.stream_id == 0 || frame->hd.stream_id == s->id)
        f->notify(*s);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = f->stream_with_id(frame->hd.stream_id);
  if (!s || s->final_head_seen || s->pending_head.empty()) return 0;
  s->pending_head += "\r\n";
  // 1xx heads go out too; the engine skips them and waits for the next.
  bool informational = s->pending_head.compare(0, 8, "HTTP/2 1") == 0;
  if (!informational) s->final_head_seen = true;
  s->in += s->pending_head;
  s->pending_head.clear();
  f->notify(*s);
  return 0;
}

int Http2Session::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                                const uint8_t* data, size_t len, void* p) {
  Http2Session* f = self_of(p);
  Stream* s = f->stream_with_id(stream_id);
  if (!s) {
    // Nobody reads this stream any more: its window is given back at once.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  const char* bytes = reinterpret_cast<const char*>(data);
  // Straight into the caller's buffer when nothing is queued before it.
  if (f->direct_ && f->direct_stream_ == s && !s->has_unread()) {
    size_t take = std::min(len, f->direct_room_ - f->direct_used_);
    std::memcpy(f->direct_ + f->direct_used_, bytes, take);
    f->direct_used_ += take;
    nghttp2_session_consume(session, stream_id, take);
    bytes += take;
    len -= take;
  }
  if (len) {
    s->in.append(bytes, len);
    s->unconsumed += len;
    f->notify(*s);
  }
  return 0;
}

int Http2Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                  void* p) {
  Http2Session* f = self_of(p);
  Stream* s = f->stream_with_id(stream_id);
  if (!s) return 0;
  s->done = true;
  // A reset after the whole response arrived costs nothing.
  if (!(error_code == NGHTTP2_NO_ERROR || (s->final_head_seen && error_code == NGHTTP2_CANCEL)))
    s->error = error_code;
  f->notify(*s);
  return 0;
}

int Http2Session::on_error(nghttp2_session*, int, const char* message, size_t length, void* p) {
  Http2Session* f = self_of(p);
  if (f->protocol_error_.empty()) f->protocol_error_.assign(message, length);
  return 0;
}

int Http2Session::on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int lib_error,
                                   void* p) {
  Http2Session* f = self_of(p);
  if (f->protocol_error_.empty())
    f->protocol_error_ = std::string(nghttp2_strerror(lib_error)) + " (frame type " +
                         std::to_string(frame->hd.type) + ", stream " +
                         std::to_string(frame->hd.stream_id) + ")";
  return 0;
}

int Http2Session::on_frame_sent(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  Http2Session* f = self_of(p);
  if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code != NGHTTP2_NO_ERROR &&
      frame->rst_stream.error_code != NGHTTP2_CANCEL) {
    if (Stream* s = f->stream_with_id(frame->hd.stream_id)) s->we_reset = true;
  }
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    f->we_ended_session_ = true;
    for (auto& [owner, s] : f->streams_) f->notify(*s);
  }
  return 0;
}

// 16 with the reason nghttp2 gave, for a connection or stream this side
// gave up on because of what the server sent.
net::IoResult Http2Session::protocol_failure(Transfer& t) {
  const std::string reason = protocol_error_.empty() ? "the server broke the protocol" : protocol_error_;
  t.failf(ZARNE_HTTP2, "HTTP/2 protocol error in the server's reply: %s", reason.c_str());
  return {net::IoStatus::error, 0, ZARNE_HTTP2};
}

ssize_t Http2Session::read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                                uint32_t* data_flags, nghttp2_data_source*, void* p) {
  Http2Session* f = self_of(p);
  Stream* s = f->stream_with_id(stream_id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // its transfer went away
  size_t avail = s->queued_body();
  if (avail == 0) {
    if (s->body_eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t take = std::min(avail, length);
  std::memcpy(buf, s->body_queue.data() + s->body_pos, take);
  s->body_pos += take;
  if (s->body_pos == s->body_queue.size()) {
    s->body_queue.clear();
    s->body_pos = 0;
  }
  if (s->body_eof && s->queued_body() == 0) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(take);
}

struct CallbacksHolder {
  nghttp2_session_callbacks* callbacks = nullptr;
  ~CallbacksHolder() {
    if (callbacks) nghttp2_session_callbacks_del(callbacks);
  }
};

ZARNcode Http2Session::start_session(Transfer& t, const uint8_t* upgrade_settings,
                                     size_t settings_length, bool head_request) {
  CallbacksHolder holder;
  if (nghttp2_session_callbacks_new(&holder.callbacks) != 0)
    return t.failf(ZARNE_OUT_OF_MEMORY, "cannot set up HTTP/2");
  nghttp2_session_callbacks_set_on_header_callback(holder.callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(holder.callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(holder.callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(holder.callbacks, on_stream_close);
  nghttp2_session_callbacks_set_error_callback2(holder.callbacks, on_error);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(holder.callbacks, on_invalid_frame);
  nghttp2_session_callbacks_set_on_frame_send_callback(holder.callbacks, on_frame_sent);
  if (nghttp2_session_client_new2(&session_, holder.callbacks, this, limits().get()) != 0)
    return t.failf(ZARNE_OUT_OF_MEMORY, "cannot set up HTTP/2");
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  if (upgrade_settings) {
    // The SETTINGS already went in the upgrade request; stream 1 is it.
    if (nghttp2_session_upgrade2(session_, upgrade_settings, settings_length, head_request,
                                 nullptr) != 0)
      return t.failf(ZARNE_HTTP2, "cannot continue the upgraded connection as HTTP/2");
    Stream& s = stream_for_request(t);
    s.id = 1;
    by_id_[1] = &s;
  }
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
          0)
    return t.failf(ZARNE_HTTP2, "cannot send HTTP/2 settings");
  mode_ = Mode::h2;
  return ZARNE_OK;
}

ZARNcode Http2Session::connect(Transfer& t, net::Connection& conn) {
  lower_ = conn.below(this);
  if (mode_ != Mode::h2) return ZARNE_OK;
  if (ZARNcode rc = start_session(t, nullptr, 0, false)) return rc;
  t.infof("Using HTTP/2 on this connection");
  for (;;) {
    net::IoResult r = pump_out(t);
    if (r.status == net::IoStatus::error) return ZARNE_SEND_ERROR;
    if (r.status != net::IoStatus::want_write) return ZARNE_OK;
    if (ZARNcode rc = conn.wait_for(t, false, true)) return rc;
  }
}

ZARNcode Http2Session::await_server_settings(Transfer& t, net::Connection& conn) {
  running_ = &t;
  while (mode_ == Mode::h2 && !server_settings_seen_) {
    net::IoResult r = pump_in(t);
    if (r.status == net::IoStatus::error) return r.code ? r.code : ZARNE_HTTP2;
    if (r.status == net::IoStatus::closed)
      return t.failf(ZARNE_HTTP2, "The server closed the connection before its HTTP/2 settings");
    if (r.status != net::IoStatus::ok) {
      if (ZARNcode rc = conn.wait_as(t, r.status)) return rc;
    }
  }
  return ZARNE_OK;
}

net::IoResult Http2Session::fail(Transfer& t, ZARNcode code, const char* format,
                                 const char* detail) {
  t.failf(code, format, detail);
  return {net::IoStatus::error, 0, code};
}

net::IoResult Http2Session::pump_out(Transfer& t) {
  for (;;) {
    while (out_pos_ < out_.size()) {
      net::IoResult r = lower_->send(t, out_.data() + out_pos_, out_.size() - out_pos_);
      if (r.status != net::IoStatus::ok) return r;
      out_pos_ += r.bytes;
    }
    out_.clear();
    out_pos_ = 0;
    if (!session_) return {net::IoStatus::ok, 0};
    // Take frames in batches so a large upload is never copied whole.
    while (out_.size() < kReadChunk * 4) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0)
        return fail(t, ZARNE_HTTP2, "HTTP/2 framing failed: %s",
                    nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out_.empty()) return {net::IoStatus::ok, 0};
  }
}

net::IoResult Http2Session::feed(Transfer& t, const uint8_t* data, size_t length) {
  ssize_t used = nghttp2_session_mem_recv(session_, data, length);
  if (used < 0) {
    if (protocol_error_.empty()) protocol_error_ = nghttp2_strerror(static_cast<int>(used));
    broken_ = true;
    for (auto& [owner, s] : streams_) notify(*s);
    return protocol_failure(t);
  }
  return {net::IoStatus::ok, length};
}

net::IoResult Http2Session::pump_in(Transfer& t) {
  char buffer[kReadChunk];
  net::IoResult r = lower_->recv(t, buffer, sizeof buffer);
  if (r.status != net::IoStatus::ok) return r;
  return feed(t, reinterpret_cast<const uint8_t*>(buffer), r.bytes);
}

Stream& Http2Session::stream_for_request(Transfer& t) {
  std::unique_ptr<Stream>& slot = streams_[&t];
  if (!slot) {
    slot = std::make_unique<Stream>();
    slot->owner = &t;
  }
  return *slot;
}

void Http2Session::retire_stream(Stream& s) {
  if (s.id > 0) {
    if (!s.done && session_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    if (s.unconsumed && session_) nghttp2_session_consume(session_, s.id, s.unconsumed);
    by_id_.erase(s.id);
  }
  s.id = -1;
  s.unconsumed = 0;
}

ZARNcode Http2Session::submit(Transfer& t, Stream& s) {
  std::string scheme = tls_ ? "https" : "http";
  std::vector<nghttp2_nv> nva;
  auto add = [&nva](const std::string& name, const std::string& value) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                           kPath = ":path";
  add(kMethod, s.request.method);
  add(kScheme, scheme);
  add(kAuthority, s.request.authority);
  add(kPath, s.request.target);
  for (const auto& [name, value] : s.request.fields)
    if (!hop_by_hop(name)) add(name, value);
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      s.request.has_body() ? &provider : nullptr, nullptr);
  if (id < 0)
    return t.failf(ZARNE_HTTP2, "cannot start an HTTP/2 stream: %s", nghttp2_strerror(id));
  s.id = id;
  by_id_[id] = &s;
  t.infof("HTTP/2 stream %d: %s %s", id, s.request.method.c_str(), s.request.target.c_str());
  return ZARNE_OK;
}

// The fields that ask for the switch, or none when the settings cannot be
// packed; keeps the settings for the session that follows a 101.
std::string Http2Session::upgrade_fields() {
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  uint8_t payload[64];
  ssize_t n = nghttp2_pack_settings_payload(payload, sizeof payload, settings, 2);
  if (n <= 0) return std::string();
  upgrade_reply_.assign(reinterpret_cast<const char*>(payload), static_cast<size_t>(n));
  return "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: " +
         base64url_encode(payload, static_cast<size_t>(n)) + "\r\n";
}

void Http2Session::announce_upgrade(Transfer& t, std::string& head) {
  if (mode_ != Mode::upgrade_pending || upgrade_in_head_) return;
  RequestHead request;
  if (!request.parse(head) || request.has_body() || request.has_connection_field) return;
  std::string fields = upgrade_fields();
  if (fields.empty()) return;
  head.insert(head.size() - 2, fields);
  upgrade_in_head_ = true;
  t.infof("Asking the server to switch to HTTP/2 (Upgrade: h2c)");
}

// The head of the first request on a plain connection gains the upgrade
// fields (unless the engine put them in already); the server's answer
// decides the rest.
void Http2Session::rewrite_for_upgrade(Transfer& t, Stream& s) {
  if (upgrade_in_head_) {
    mode_ = Mode::upgrade_sent;
    return;
  }
  if (s.request.has_body() || s.request.has_connection_field) {
    mode_ = Mode::passthrough;
    return;
  }
  std::string fields = upgrade_fields();
  if (fields.empty()) {
    mode_ = Mode::passthrough;
    return;
  }
  s.head_text.insert(s.head_text.size() - 2, fields);
  t.infof("Asking the server to switch to HTTP/2 (Upgrade: h2c)");
  mode_ = Mode::upgrade_sent;
}

net::IoResult Http2Session::take_request_bytes(Transfer& t, Stream& s, const char* data,
                                               size_t length) {
  size_t used = 0;
  if (!s.head_done) {
    // Only the blank line ends the head; search across the seam.
    size_t before = s.head_text.size();
    s.head_text.append(data, length);
    size_t end = s.head_text.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
      if (s.head_text.size() > 1024 * 1024)
        return fail(t, ZARNE_HTTP2, "%s", "request head too large for HTTP/2");
      return {net::IoStatus::ok, length};
    }
    used = end + 4 - before;
    s.head_text.resize(end + 4);
    s.head_done = true;
    if (!s.request.parse(s.head_text))
      return fail(t, ZARNE_HTTP2, "%s", "cannot read the request head for HTTP/2");
    s.body_left = s.request.chunked ? -1 : std::max<int64_t>(s.request.content_length, 0);
    s.body_eof = !s.request.has_body();
    if (mode_ == Mode::upgrade_pending) {
      rewrite_for_upgrade(t, s);
      std::string head = std::move(s.head_text);
      s.head_text.clear();
      // Upgrade or not, this request goes out as HTTP/1.1.
      size_t pos = 0;
      while (pos < head.size()) {
        net::IoResult r = lower_->send(t, head.data() + pos, head.size() - pos);
        if (r.status == net::IoStatus::ok) {
          pos += r.bytes;
          continue;
        }
        if (r.status == net::IoStatus::want_write || r.status == net::IoStatus::want_read) {
          out_.append(head, pos, std::string::npos);  // flushed by the next pump
          break;
        }
        return r;
      }
      // Body bytes (only without an upgrade) go below on the next send,
      // after whatever of the head is still queued.
      return {net::IoStatus::ok, used};
    }
    if (submit(t, s) != ZARNE_OK) return {net::IoStatus::error, 0, ZARNE_HTTP2};
  }
  // Body bytes.
  const char* body = data + used;
  size_t body_length = length - used;
  if (s.done) {
    // The server already answered (and closed the stream): it does not
    // want the rest of the body.
    s.body_queue.clear();
    s.body_pos = 0;
    body_length = 0;
  }
  if (body_length) {
    if (s.request.chunked) {
      if (!s.dechunker.feed(body, body_length, s.body_queue))
        return fail(t, ZARNE_HTTP2, "%s", "bad chunked upload framing");
      s.body_eof = s.dechunker.done();
    } else {
      size_t take = static_cast<size_t>(std::min<int64_t>(s.body_left, int64_t(body_length)));
      s.body_queue.append(body, take);
      s.body_left -= static_cast<int64_t>(take);
      s.body_eof = s.body_left == 0;
    }
    if (s.id > 0) nghttp2_session_resume_data(session_, s.id);
  }
  return {net::IoStatus::ok, length};
}

net::IoResult Http2Session::send(Transfer& t, const char* data, size_t length) {
  running_ = &t;
  if (mode_ == Mode::passthrough || mode_ == Mode::upgrade_sent) {
    if (out_pos_ < out_.size()) {
      net::IoResult r = pump_out(t);
      if (r.status != net::IoStatus::ok) return r;
    }
    return lower_->send(t, data, length);
  }
  Stream& s = stream_for_request(t);
  if (!s.head_done && s.head_text.empty()) {
    // A new request of this transfer: whatever is left of its last one goes.
    retire_stream(s);
    Stream fresh;
    fresh.owner = &t;
    s = std::move(fresh);
  }
  // Too much upload queued: send what the windows allow, and take in the
  // server's window updates, before accepting more.
  while (s.queued_body() > kMaxQueuedBody) {
    net::IoResult r = pump_out(t);
    if (r.status != net::IoStatus::ok) return r;
    if (s.queued_body() <= kMaxQueuedBody) break;
    if (s.done) break;  // answered early; the rest is dropped below
    r = pump_in(t);
    if (r.status != net::IoStatus::ok) return r;
  }
  net::IoResult taken = take_request_bytes(t, s, data, length);
  if (taken.status != net::IoStatus::ok) return taken;
  if (mode_ == Mode::h2) {
    net::IoResult r = flush_or_nudge(t, s);
    if (r.status == net::IoStatus::error) return r;
  }
  if (s.head_done && s.body_eof && mode_ == Mode::h2) {
    s.head_done = false;
    s.head_text.clear();
  }
  return taken;
}

net::IoResult Http2Session::copy_out(Stream& s, char* buffer, size_t capacity) {
  size_t take = std::min(capacity, s.in.size() - s.read_pos);
  std::memcpy(buffer, s.in.data() + s.read_pos, take);
  s.read_pos += take;
  if (s.read_pos == s.in.size()) {
    s.in.clear();
    s.read_pos = 0;
  }
  // Head text counts too, which hands the window back a little early.
  size_t consumed = std::min(take, s.unconsumed);
  if (consumed && session_) {
    nghttp2_session_consume(session_, s.id, consumed);
    s.unconsumed -= consumed;
  }
  return {net::IoStatus::ok, take};
}

net::IoResult Http2Session::copy_raw(char* buffer, size_t capacity) {
  size_t take = std::min(capacity, raw_.size() - raw_pos_);
  std::memcpy(buffer, raw_.data() + raw_pos_, take);
  raw_pos_ += take;
  if (raw_pos_ == raw_.size()) {
    raw_.clear();
    raw_pos_ = 0;
  }
  return {net::IoStatus::ok, take};
}

// Waits for the answer to an upgrade request: 101 switches to HTTP/2, any
// other head is handed up unchanged and the filter steps aside.
net::IoResult Http2Session::upgrade_recv(Transfer& t, char* buffer, size_t capacity) {
  if (out_pos_ < out_.size()) {
    net::IoResult r = pump_out(t);
    if (r.status != net::IoStatus::ok) return r;
  }
  for (;;) {
    size_t end = raw_.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (raw_.compare(0, 12, "HTTP/1.1 101") != 0 && raw_.compare(0, 12, "HTTP/1.0 101") != 0) {
        t.infof("The server stays with HTTP/1.1");
        mode_ = Mode::passthrough;
        return copy_raw(buffer, capacity);
      }
      // The 101 answer never reaches the engine; the trace shows it here.
      for (size_t line = 0; line < end + 4;) {
        size_t line_end = raw_.find("\r\n", line) + 2;
        t.debug(ZARNINFO_HEADER_IN, raw_.data() + line, line_end - line);
        line = line_end;
      }
      std::string rest = raw_.substr(end + 4);
      raw_.clear();
      raw_pos_ = 0;
      Stream* s = stream_of(t);
      bool head_request = s && s->request.method == "HEAD";
      std::string settings = upgrade_reply_;
      if (start_session(t, reinterpret_cast<const uint8_t*>(settings.data()), settings.size(),
                        head_request) != ZARNE_OK)
        return {net::IoStatus::error, 0, ZARNE_HTTP2};
      t.infof("The server switched to HTTP/2 (h2c)");
      if (s) {
        s->head_done = false;
        s->head_text.clear();
      }
      if (!rest.empty()) {
        net::IoResult r = feed(t, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
        if (r.status != net::IoStatus::ok) return r;
      }
      return recv(t, buffer, capacity);
    }
    if (raw_.size() > 100 * 1024) {
      mode_ = Mode::passthrough;
      return copy_raw(buffer, capacity);
    }
    char chunk[4096];
    net::IoResult r = lower_->recv(t, chunk, sizeof chunk);
    if (r.status != net::IoStatus::ok) {
      if (r.status == net::IoStatus::closed && !raw_.empty()) {
        mode_ = Mode::passthrough;
        return copy_raw(buffer, capacity);
      }
      return r;
    }
    raw_.append(chunk, r.bytes);
  }
}

net::IoResult Http2Session::finish_stream(Transfer& t, Stream& s) {
  uint32_t error = s.error;
  int32_t id = s.id;
  bool we_reset = s.we_reset;
  retire_stream(s);
  s.done = false;
  s.error = NGHTTP2_NO_ERROR;
  s.finished = error == NGHTTP2_NO_ERROR;
  if (error != NGHTTP2_NO_ERROR) {
    if (we_reset || we_ended_session_) return protocol_failure(t);
    // Refused streams (a stream limit, or past the server's GOAWAY) were
    // never acted on, so the request is safe to send again.
    s.refused = error == NGHTTP2_REFUSED_STREAM;
    t.failf(ZARNE_HTTP2, "HTTP/2 stream %d was reset by the server: %s", id,
            nghttp2_http2_strerror(error));
    return {net::IoStatus::error, 0, ZARNE_HTTP2};
  }
  return {net::IoStatus::closed, 0};
}

// Whoever stops waiting on the socket passes the reading on.
net::IoResult Http2Session::stream_recv(Transfer& t, Stream& s, char* buffer, size_t capacity) {
  net::IoResult r = read_for_stream(t, s, buffer, capacity);
  bool waits_on_socket =
      r.status == net::IoStatus::want_read || r.status == net::IoStatus::want_read_or_write;
  if (reader_ == &s && !waits_on_socket) hand_over_reading();
  return r;
}

net::IoResult Http2Session::read_for_stream(Transfer& t, Stream& s, char* buffer,
                                            size_t capacity) {
  for (;;) {
    if (s.has_unread()) {
      net::IoResult r = copy_out(s, buffer, capacity);
      // The window updates it queued must not wait for the socket.
      net::IoResult sent = flush_or_nudge(t, s);
      return sent.status == net::IoStatus::error ? sent : r;
    }
    if (s.done) return finish_stream(t, s);
    if (s.finished) return {net::IoStatus::closed, 0};
    if (broken_) return protocol_failure(t);
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      if (we_ended_session_ || !protocol_error_.empty()) return protocol_failure(t);
      return {net::IoStatus::closed, 0};  // the server said GOAWAY and is done
    }
    if (s.id < 0) return fail(t, ZARNE_HTTP2, "%s", "no HTTP/2 request to read the answer of");
    if (reader_ && reader_ != &s) {
      s.awaiting_reader = true;  // the reading transfer wakes us
      if (output_waiting()) reader_->owner->waiter().wake();
      return {net::IoStatus::want_wake, 0};
    }
    reader_ = &s;
    net::IoResult sent = pump_out(t);
    if (sent.status == net::IoStatus::error) return sent;
    direct_stream_ = &s;
    direct_ = buffer;
    direct_room_ = capacity;
    direct_used_ = 0;
    net::IoResult got = pump_in(t);
    direct_ = nullptr;
    direct_stream_ = nullptr;
    if (got.status == net::IoStatus::want_read) {
      if (sent.status == net::IoStatus::want_write) return {net::IoStatus::want_read_or_write, 0};
      return got;  // still the reader, waiting on the socket
    }
    if (got.status == net::IoStatus::error) return got;
    if (direct_used_) return {net::IoStatus::ok, direct_used_};
    // The server hung up after frames this side had to refuse.
    if (got.status == net::IoStatus::closed && (we_ended_session_ || s.we_reset))
      return protocol_failure(t);
    if (got.status != net::IoStatus::ok) return got;
  }
}

net::IoResult Http2Session::recv(Transfer& t, char* buffer, size_t capacity) {
  running_ = &t;
  if (mode_ == Mode::passthrough) {
    if (raw_pos_ < raw_.size()) return copy_raw(buffer, capacity);
    return lower_->recv(t, buffer, capacity);
  }
  if (mode_ == Mode::upgrade_sent) return upgrade_recv(t, buffer, capacity);
  if (mode_ == Mode::upgrade_pending) return lower_->recv(t, buffer, capacity);
  Stream* s = stream_of(t);
  if (!s) return fail(t, ZARNE_HTTP2, "%s", "no HTTP/2 request to read the answer of");
  s->awaiting_reader = false;
  return stream_recv(t, *s, buffer, capacity);
}

bool Http2Session::data_pending() const {
  if (mode_ == Mode::passthrough) return raw_pos_ < raw_.size() || lower_->data_pending();
  for (const auto& [owner, s] : streams_)
    if (s->has_unread() || s->done) return true;
  return lower_->data_pending();
}

size_t Http2Session::room_for_streams() const {
  if (mode_ != Mode::h2 || !session_ || broken_ || we_ended_session_ || !protocol_error_.empty())
    return 0;
  if (!nghttp2_session_want_read(session_)) return 0;  // GOAWAY received
  if (nghttp2_session_get_next_stream_id(session_) >= (1u << 31) - 2 * kMaxSharedStreams) return 0;
  uint32_t limit = std::min(
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
      kMaxSharedStreams);
  return streams_.size() >= limit ? 0 : limit - streams_.size();
}

bool Http2Session::request_refused(const Transfer& t) const {
  auto it = streams_.find(&t);
  return it != streams_.end() && it->second->refused;
}

void Http2Session::end_use(Transfer& t) {
  auto it = streams_.find(&t);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  if (mode_ == Mode::h2) {
    retire_stream(s);
    running_ = &t;
    (void)pump_out(t);  // the reset, if any, leaves now or with the next user's frames
  }
  bool was_reader = reader_ == &s;
  if (direct_stream_ == &s) direct_stream_ = nullptr;
  streams_.erase(it);
  if (was_reader) hand_over_reading();
  if (running_ == &t) running_ = nullptr;
}

bool Http2Session::idle_input_is_harmless(Transfer& t) {
  if (mode_ == Mode::passthrough) return lower_->idle_input_is_harmless(t);
  if (mode_ != Mode::h2) return false;
  // A finished stream the engine did not read to its end is no harm.
  for (auto& [owner, s] : streams_) {
    if (s->done) retire_stream(*s);
    if (s->has_unread()) return false;
  }
  // Settings, pings and window updates arrive on idle connections.
  char chunk[kReadChunk];
  for (int round = 0; round < 64; ++round) {
    net::IoResult r = lower_->recv(t, chunk, sizeof chunk);
    if (r.status == net::IoStatus::want_read) break;
    if (r.status != net::IoStatus::ok) return false;
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(chunk), r.bytes) < 0)
      return false;
  }
  return nghttp2_session_want_read(session_) != 0;  // false: GOAWAY received
}

void Http2Session::shutdown() {
  if (session_ && mode_ == Mode::h2) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    (void)n;  // best effort: the connection is going away anyway
  }
  if (lower_) lower_->shutdown();
}

}  // namespace

ZARNcode make_http2_filter(Transfer&, std::unique_ptr<net::Filter>& out, bool tls) {
  out = std::make_unique<Http2Session>(Mode::h2, tls);
  return ZARNE_OK;
}

ZARNcode make_h2c_upgrade_filter(Transfer&, std::unique_ptr<net::Filter>& out) {
  out = std::make_unique<Http2Session>(Mode::upgrade_pending, false);
  return ZARNE_OK;
}

void add_upgrade_fields(net::Filter& top, Transfer& t, std::string& head) {
  if (auto* f = dynamic_cast<Http2Session*>(&top)) f->announce_upgrade(t, head);
}

bool wants_http2(const Transfer& t) {
  return t.opts.http_version == ZARN_HTTP_VERSION_2_0 ||
         t.opts.http_version == ZARN_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
}

ZARNcode add_http2_layer(Transfer& t, const net::Endpoint& endpoint, net::Connection& conn) {
  std::unique_ptr<net::Filter> filter;
  if (!endpoint.tls) {
    if (!wants_http2(t)) return ZARNE_OK;
    // A server known to speak HTTP/2 gets the connection preface at once;
    // any other is asked to switch with its first request.
    if (t.opts.http_version == ZARN_HTTP_VERSION_2_PRIOR_KNOWLEDGE)
      filter = std::make_unique<Http2Session>(Mode::h2, false);
    else
      filter = std::make_unique<Http2Session>(Mode::upgrade_pending, false);
  } else {
    if (conn.alpn != "h2") return ZARNE_OK;
    filter = std::make_unique<Http2Session>(Mode::h2, true);
  }
  auto* session = static_cast<Http2Session*>(filter.get());
  if (ZARNcode rc = conn.push_filter(t, std::move(filter))) return rc;
  if (!endpoint.multiplex || !t.shares_connections()) return ZARNE_OK;
  // Many streams' small frames arrive together: read them in one go.
  if (endpoint.tls) net::tls_read_ahead(*conn.below(session), true);
  conn.set_phase_deadline(Deadline::after_ms(t.connect_budget_ms()), "Waiting for the HTTP/2 settings");
  ZARNcode rc = session->await_server_settings(t, conn);
  conn.clear_phase_deadline();
  return rc;
}

bool speaks_http2(const net::Filter& top) {
  const auto* f = dynamic_cast<const Http2Session*>(&top);
  return f && f->active();
}

}  // namespace zarn::http
