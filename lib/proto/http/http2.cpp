// The HTTP/2 translating filter: HTTP/1.1 request bytes in, one nghttp2
// stream per request, the response out again in HTTP/1.1 text form.
#include "proto/http/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "core/transfer.h"
#include "codec/response_head.h"
#include "net/connection.h"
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
  return std::unique_ptr<nghttp2_option, OptionDeleter>(option);
}

class Http2Filter final : public net::Filter {
 public:
  explicit Http2Filter(Mode mode, bool tls) : mode_(mode), tls_(tls) {}
  ~Http2Filter() override {
    if (session_) nghttp2_session_del(session_);
  }

  ZARNcode connect(Transfer& t, net::Connection& conn) override;
  net::IoResult send(Transfer& t, const char* data, size_t length) override;
  net::IoResult recv(Transfer& t, char* buffer, size_t capacity) override;
  bool data_pending() const override {
    if (mode_ == Mode::passthrough) return lower_->data_pending();
    return read_pos_ < in_.size() || stream_done_ || lower_->data_pending();
  }
  void shutdown() override;
  bool idle_input_is_harmless(Transfer& t) override;
  const char* name() const override { return "HTTP/2"; }

  bool active() const { return mode_ == Mode::h2; }
  void announce_upgrade(Transfer& t, std::string& head);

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

  ZARNcode start_session(Transfer& t, const uint8_t* upgrade_settings, size_t settings_length,
                         bool head_request);
  net::IoResult take_request_bytes(Transfer& t, const char* data, size_t length);
  ZARNcode submit(Transfer& t);
  net::IoResult fail(Transfer& t, ZARNcode code, const char* format, const char* detail);
  // Moves frames nghttp2 wants to send into out_ and out_ to the socket.
  net::IoResult pump_out(Transfer& t);
  // Reads what the layer below has and feeds it to nghttp2.
  net::IoResult pump_in(Transfer& t);
  net::IoResult feed(Transfer& t, const uint8_t* data, size_t length);
  net::IoResult upgrade_recv(Transfer& t, char* buffer, size_t capacity);
  void rewrite_for_upgrade(Transfer& t);
  std::string upgrade_fields();
  void reset_stream();
  net::IoResult copy_out(char* buffer, size_t capacity);

  Mode mode_;
  bool tls_;
  bool upgrade_in_head_ = false;  // the engine's head carries the upgrade fields
  net::Filter* lower_ = nullptr;
  nghttp2_session* session_ = nullptr;

  // The request being taken from the engine.
  std::string head_text_;
  bool head_done_ = false;
  RequestHead request_;
  Dechunker dechunker_;
  int64_t body_left_ = 0;
  std::string body_queue_;
  size_t body_pos_ = 0;
  bool body_eof_ = false;

  // The response being handed back.
  int32_t stream_id_ = -1;
  std::string pending_head_;   // head lines of the headers block being received
  bool final_head_seen_ = false;
  std::string in_;
  size_t read_pos_ = 0;
  char* direct_ = nullptr;     // the caller's buffer during one recv
  size_t direct_room_ = 0;
  size_t direct_used_ = 0;
  bool stream_done_ = false;
  uint32_t stream_error_ = NGHTTP2_NO_ERROR;
  std::string protocol_error_;   // nghttp2's first complaint about the server's frames
  bool we_reset_stream_ = false; // the stream's reset was ours, after such a complaint
  bool we_ended_session_ = false;  // we sent a GOAWAY with an error code

  std::string out_;            // frames not yet taken by the layer below
  size_t out_pos_ = 0;
  std::string upgrade_reply_;  // the HTTP/1.1 answer to an upgrade request
};

Http2Filter* self_of(void* p) { return static_cast<Http2Filter*>(p); }

int Http2Filter::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                           void* p) {
  Http2Filter* f = self_of(p);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != f->stream_id_) return 0;
  if (f->final_head_seen_) return 0;  // trailers: the body is already on its way
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (f->pending_head_.size() + namelen + valuelen > kMaxHeaderBlock) {
    f->protocol_error_ = "header block larger than " + std::to_string(kMaxHeaderBlock) + " bytes";
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (n == ":status") {
    f->pending_head_ = "HTTP/2 " + std::string(v) + "\r\n" + f->pending_head_;
    return 0;
  }
  if (!n.empty() && n[0] == ':') return 0;
  f->pending_head_.append(n).append(": ").append(v).append("\r\n");
  return 0;
}

int Http2Filter::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  Http2Filter* f = self_of(p);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != f->stream_id_) return 0;
  if (f->final_head_seen_ || f->pending_head_.empty()) return 0;
  f->pending_head_ += "\r\n";
  // 1xx heads go out too; the engine skips them and waits for the next.
  bool informational = f->pending_head_.compare(0, 8, "HTTP/2 1") == 0;
  if (!informational) f->final_head_seen_ = true;
  f->in_ += f->pending_head_;
  f->pending_head_.clear();
  return 0;
}

int Http2Filter::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                               size_t len, void* p) {
  Http2Filter* f = self_of(p);
  if (stream_id != f->stream_id_) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  // Straight into the caller's buffer when nothing is queued before it.
  if (f->direct_ && f->read_pos_ == f->in_.size()) {
    size_t take = std::min(len, f->direct_room_ - f->direct_used_);
    std::memcpy(f->direct_ + f->direct_used_, bytes, take);
    f->direct_used_ += take;
    bytes += take;
    len -= take;
  }
  f->in_.append(bytes, len);
  return 0;
}

int Http2Filter::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                 void* p) {
  Http2Filter* f = self_of(p);
  if (stream_id != f->stream_id_) return 0;
  f->stream_done_ = true;
  // A reset after the whole response arrived costs nothing.
  if (!(error_code == NGHTTP2_NO_ERROR || (f->final_head_seen_ && error_code == NGHTTP2_CANCEL)))
    f->stream_error_ = error_code;
  return 0;
}

int Http2Filter::on_error(nghttp2_session*, int, const char* message, size_t length, void* p) {
  Http2Filter* f = self_of(p);
  if (f->protocol_error_.empty()) f->protocol_error_.assign(message, length);
  return 0;
}

int Http2Filter::on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int lib_error,
                                  void* p) {
  Http2Filter* f = self_of(p);
  if (f->protocol_error_.empty())
    f->protocol_error_ = std::string(nghttp2_strerror(lib_error)) + " (frame type " +
                         std::to_string(frame->hd.type) + ", stream " +
                         std::to_string(frame->hd.stream_id) + ")";
  return 0;
}

int Http2Filter::on_frame_sent(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  Http2Filter* f = self_of(p);
  if (frame->hd.type == NGHTTP2_RST_STREAM && frame->hd.stream_id == f->stream_id_ &&
      frame->rst_stream.error_code != NGHTTP2_NO_ERROR && frame->rst_stream.error_code != NGHTTP2_CANCEL)
    f->we_reset_stream_ = true;
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR)
    f->we_ended_session_ = true;
  return 0;
}

// 16 with the reason nghttp2 gave, for a connection or stream this side
// gave up on because of what the server sent.
net::IoResult Http2Filter::protocol_failure(Transfer& t) {
  const std::string reason = protocol_error_.empty() ? "the server broke the protocol" : protocol_error_;
  t.failf(ZARNE_HTTP2, "HTTP/2 protocol error in the server's reply: %s", reason.c_str());
  return {net::IoStatus::error, 0, ZARNE_HTTP2};
}

ssize_t Http2Filter::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                               uint32_t* data_flags, nghttp2_data_source*, void* p) {
  Http2Filter* f = self_of(p);
  size_t avail = f->body_queue_.size() - f->body_pos_;
  if (avail == 0) {
    if (f->body_eof_) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t take = std::min(avail, length);
  std::memcpy(buf, f->body_queue_.data() + f->body_pos_, take);
  f->body_pos_ += take;
  if (f->body_pos_ == f->body_queue_.size()) {
    f->body_queue_.clear();
    f->body_pos_ = 0;
  }
  if (f->body_eof_ && f->body_pos_ == f->body_queue_.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(take);
}

struct CallbacksHolder {
  nghttp2_session_callbacks* callbacks = nullptr;
  ~CallbacksHolder() {
    if (callbacks) nghttp2_session_callbacks_del(callbacks);
  }
};

ZARNcode Http2Filter::start_session(Transfer& t, const uint8_t* upgrade_settings,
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
    stream_id_ = 1;
  }
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
          0)
    return t.failf(ZARNE_HTTP2, "cannot send HTTP/2 settings");
  mode_ = Mode::h2;
  return ZARNE_OK;
}

ZARNcode Http2Filter::connect(Transfer& t, net::Connection& conn) {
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

net::IoResult Http2Filter::fail(Transfer& t, ZARNcode code, const char* format,
                                const char* detail) {
  t.failf(code, format, detail);
  return {net::IoStatus::error, 0, code};
}

net::IoResult Http2Filter::pump_out(Transfer& t) {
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

net::IoResult Http2Filter::feed(Transfer& t, const uint8_t* data, size_t length) {
  ssize_t used = nghttp2_session_mem_recv(session_, data, length);
  if (used < 0) {
    if (protocol_error_.empty()) protocol_error_ = nghttp2_strerror(static_cast<int>(used));
    return protocol_failure(t);
  }
  return {net::IoStatus::ok, length};
}

net::IoResult Http2Filter::pump_in(Transfer& t) {
  char buffer[kReadChunk];
  net::IoResult r = lower_->recv(t, buffer, sizeof buffer);
  if (r.status != net::IoStatus::ok) return r;
  return feed(t, reinterpret_cast<const uint8_t*>(buffer), r.bytes);
}

void Http2Filter::reset_stream() {
  stream_id_ = -1;
  stream_done_ = false;
  stream_error_ = NGHTTP2_NO_ERROR;
  final_head_seen_ = false;
  pending_head_.clear();
  in_.clear();
  read_pos_ = 0;
}

ZARNcode Http2Filter::submit(Transfer& t) {
  std::string scheme = tls_ ? "https" : "http";
  std::vector<nghttp2_nv> nva;
  auto add = [&nva](const std::string& name, const std::string& value) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                           kPath = ":path";
  add(kMethod, request_.method);
  add(kScheme, scheme);
  add(kAuthority, request_.authority);
  add(kPath, request_.target);
  for (const auto& [name, value] : request_.fields)
    if (!hop_by_hop(name)) add(name, value);
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      request_.has_body() ? &provider : nullptr, nullptr);
  if (id < 0)
    return t.failf(ZARNE_HTTP2, "cannot start an HTTP/2 stream: %s", nghttp2_strerror(id));
  stream_id_ = id;
  t.infof("HTTP/2 stream %d: %s %s", id, request_.method.c_str(), request_.target.c_str());
  return ZARNE_OK;
}

// The fields that ask for the switch, or none when the settings cannot be
// packed; keeps the settings for the session that follows a 101.
std::string Http2Filter::upgrade_fields() {
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  uint8_t payload[64];
  ssize_t n = nghttp2_pack_settings_payload(payload, sizeof payload, settings, 2);
  if (n <= 0) return std::string();
  upgrade_reply_.assign(reinterpret_cast<const char*>(payload), static_cast<size_t>(n));
  return "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: " +
         base64url_encode(payload, static_cast<size_t>(n)) + "\r\n";
}

void Http2Filter::announce_upgrade(Transfer& t, std::string& head) {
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
void Http2Filter::rewrite_for_upgrade(Transfer& t) {
  if (upgrade_in_head_) {
    mode_ = Mode::upgrade_sent;
    return;
  }
  if (request_.has_body() || request_.has_connection_field) {
    mode_ = Mode::passthrough;
    return;
  }
  std::string fields = upgrade_fields();
  if (fields.empty()) {
    mode_ = Mode::passthrough;
    return;
  }
  head_text_.insert(head_text_.size() - 2, fields);
  t.infof("Asking the server to switch to HTTP/2 (Upgrade: h2c)");
  mode_ = Mode::upgrade_sent;
}

net::IoResult Http2Filter::take_request_bytes(Transfer& t, const char* data, size_t length) {
  size_t used = 0;
  if (!head_done_) {
    // Only the blank line ends the head; search across the seam.
    size_t before = head_text_.size();
    head_text_.append(data, length);
    size_t end = head_text_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
      if (head_text_.size() > 1024 * 1024)
        return fail(t, ZARNE_HTTP2, "%s", "request head too large for HTTP/2");
      return {net::IoStatus::ok, length};
    }
    used = end + 4 - before;
    head_text_.resize(end + 4);
    head_done_ = true;
    if (!request_.parse(head_text_))
      return fail(t, ZARNE_HTTP2, "%s", "cannot read the request head for HTTP/2");
    body_left_ = request_.chunked ? -1 : std::max<int64_t>(request_.content_length, 0);
    body_eof_ = !request_.has_body();
    if (mode_ == Mode::upgrade_pending) {
      rewrite_for_upgrade(t);
      std::string head = std::move(head_text_);
      head_text_.clear();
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
    if (submit(t) != ZARNE_OK) return {net::IoStatus::error, 0, ZARNE_HTTP2};
  }
  // Body bytes.
  const char* body = data + used;
  size_t body_length = length - used;
  if (stream_done_) {
    // The server already answered (and closed the stream): it does not
    // want the rest of the body.
    body_queue_.clear();
    body_pos_ = 0;
    body_length = 0;
  }
  if (body_length) {
    if (request_.chunked) {
      if (!dechunker_.feed(body, body_length, body_queue_))
        return fail(t, ZARNE_HTTP2, "%s", "bad chunked upload framing");
      body_eof_ = dechunker_.done();
    } else {
      size_t take = static_cast<size_t>(std::min<int64_t>(body_left_, int64_t(body_length)));
      body_queue_.append(body, take);
      body_left_ -= static_cast<int64_t>(take);
      body_eof_ = body_left_ == 0;
    }
    if (stream_id_ > 0) nghttp2_session_resume_data(session_, stream_id_);
  }
  return {net::IoStatus::ok, length};
}

net::IoResult Http2Filter::send(Transfer& t, const char* data, size_t length) {
  if (mode_ == Mode::passthrough || mode_ == Mode::upgrade_sent) {
    if (out_pos_ < out_.size()) {
      net::IoResult r = pump_out(t);
      if (r.status != net::IoStatus::ok) return r;
    }
    return lower_->send(t, data, length);
  }
  if (!head_done_ && head_text_.empty()) {
    reset_stream();
    request_ = RequestHead();
    dechunker_ = Dechunker();
    body_queue_.clear();
    body_pos_ = 0;
  }
  // Too much upload queued: send what the windows allow, and take in the
  // server's window updates, before accepting more.
  while (body_queue_.size() - body_pos_ > kMaxQueuedBody) {
    net::IoResult r = pump_out(t);
    if (r.status != net::IoStatus::ok) return r;
    if (body_queue_.size() - body_pos_ <= kMaxQueuedBody) break;
    if (stream_done_) break;  // answered early; the rest is dropped below
    r = pump_in(t);
    if (r.status != net::IoStatus::ok) return r;
  }
  net::IoResult taken = take_request_bytes(t, data, length);
  if (taken.status != net::IoStatus::ok) return taken;
  if (mode_ == Mode::h2) {
    net::IoResult r = pump_out(t);
    if (r.status == net::IoStatus::error) return r;
  }
  if (head_done_ && body_eof_ && mode_ == Mode::h2) {
    head_done_ = false;
    head_text_.clear();
  }
  return taken;
}

net::IoResult Http2Filter::copy_out(char* buffer, size_t capacity) {
  size_t take = std::min(capacity, in_.size() - read_pos_);
  std::memcpy(buffer, in_.data() + read_pos_, take);
  read_pos_ += take;
  if (read_pos_ == in_.size()) {
    in_.clear();
    read_pos_ = 0;
  }
  return {net::IoStatus::ok, take};
}

// Waits for the answer to an upgrade request: 101 switches to HTTP/2, any
// other head is handed up unchanged and the filter steps aside.
net::IoResult Http2Filter::upgrade_recv(Transfer& t, char* buffer, size_t capacity) {
  if (out_pos_ < out_.size()) {
    net::IoResult r = pump_out(t);
    if (r.status != net::IoStatus::ok) return r;
  }
  for (;;) {
    size_t end = in_.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (in_.compare(0, 12, "HTTP/1.1 101") != 0 && in_.compare(0, 12, "HTTP/1.0 101") != 0) {
        t.infof("The server stays with HTTP/1.1");
        mode_ = Mode::passthrough;
        return copy_out(buffer, capacity);
      }
      // The 101 answer never reaches the engine; the trace shows it here.
      for (size_t line = 0; line < end + 4;) {
        size_t line_end = in_.find("\r\n", line) + 2;
        t.debug(ZARNINFO_HEADER_IN, in_.data() + line, line_end - line);
        line = line_end;
      }
      std::string rest = in_.substr(end + 4);
      in_.clear();
      read_pos_ = 0;
      bool head_request = request_.method == "HEAD";
      std::string settings = upgrade_reply_;
      if (start_session(t, reinterpret_cast<const uint8_t*>(settings.data()), settings.size(),
                        head_request) != ZARNE_OK)
        return {net::IoStatus::error, 0, ZARNE_HTTP2};
      t.infof("The server switched to HTTP/2 (h2c)");
      head_done_ = false;
      head_text_.clear();
      if (!rest.empty()) {
        net::IoResult r = feed(t, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
        if (r.status != net::IoStatus::ok) return r;
      }
      return recv(t, buffer, capacity);
    }
    if (in_.size() > 100 * 1024) {
      mode_ = Mode::passthrough;
      return copy_out(buffer, capacity);
    }
    char chunk[4096];
    net::IoResult r = lower_->recv(t, chunk, sizeof chunk);
    if (r.status != net::IoStatus::ok) {
      if (r.status == net::IoStatus::closed && !in_.empty()) {
        mode_ = Mode::passthrough;
        return copy_out(buffer, capacity);
      }
      return r;
    }
    in_.append(chunk, r.bytes);
  }
}

net::IoResult Http2Filter::recv(Transfer& t, char* buffer, size_t capacity) {
  if (mode_ == Mode::passthrough) {
    if (read_pos_ < in_.size()) return copy_out(buffer, capacity);
    return lower_->recv(t, buffer, capacity);
  }
  if (mode_ == Mode::upgrade_sent) return upgrade_recv(t, buffer, capacity);
  if (mode_ == Mode::upgrade_pending) return lower_->recv(t, buffer, capacity);
  for (;;) {
    net::IoResult sent = pump_out(t);
    if (sent.status == net::IoStatus::error) return sent;
    if (read_pos_ < in_.size()) return copy_out(buffer, capacity);
    if (stream_done_) {
      uint32_t error = stream_error_;
      int32_t id = stream_id_;
      reset_stream();
      if (error != NGHTTP2_NO_ERROR) {
        if (we_reset_stream_ || we_ended_session_) return protocol_failure(t);
        t.failf(ZARNE_HTTP2, "HTTP/2 stream %d was reset by the server: %s", id,
                nghttp2_http2_strerror(error));
        return {net::IoStatus::error, 0, ZARNE_HTTP2};
      }
      return {net::IoStatus::closed, 0};
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      if (we_ended_session_) return protocol_failure(t);
      return {net::IoStatus::closed, 0};  // the server said GOAWAY and is done
    }
    if (sent.status == net::IoStatus::want_write && !lower_->data_pending()) return sent;
    direct_ = buffer;
    direct_room_ = capacity;
    direct_used_ = 0;
    net::IoResult got = pump_in(t);
    direct_ = nullptr;
    if (got.status == net::IoStatus::error) return got;
    if (direct_used_) return {net::IoStatus::ok, direct_used_};
    // The server hung up after frames this side had to refuse.
    if (got.status == net::IoStatus::closed && (we_ended_session_ || we_reset_stream_))
      return protocol_failure(t);
    if (got.status != net::IoStatus::ok) return got;
  }
}

bool Http2Filter::idle_input_is_harmless(Transfer& t) {
  if (mode_ == Mode::passthrough) return lower_->idle_input_is_harmless(t);
  if (mode_ != Mode::h2) return false;
  // A finished stream the engine did not read to its end is no harm.
  if (stream_done_ && read_pos_ == in_.size()) reset_stream();
  if (read_pos_ < in_.size()) return false;
  // Settings, pings and window updates arrive on idle connections.
  char chunk[kReadChunk];
  for (int round = 0; round < 64; ++round) {
    net::IoResult r = lower_->recv(t, chunk, sizeof chunk);
    if (r.status == net::IoStatus::want_read) break;
    if (r.status != net::IoStatus::ok) return false;
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(chunk), r.bytes) < 0)
      return false;
  }
  if (!nghttp2_session_want_read(session_)) return false;  // GOAWAY received
  return read_pos_ == in_.size();
}

void Http2Filter::shutdown() {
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
  out = std::make_unique<Http2Filter>(Mode::h2, tls);
  return ZARNE_OK;
}

ZARNcode make_h2c_upgrade_filter(Transfer&, std::unique_ptr<net::Filter>& out) {
  out = std::make_unique<Http2Filter>(Mode::upgrade_pending, false);
  return ZARNE_OK;
}

void add_upgrade_fields(net::Filter& top, Transfer& t, std::string& head) {
  if (auto* f = dynamic_cast<Http2Filter*>(&top)) f->announce_upgrade(t, head);
}

bool speaks_http2(const net::Filter& top) {
  const auto* f = dynamic_cast<const Http2Filter*>(&top);
  return f && f->active();
}

}  // namespace zarn::http
