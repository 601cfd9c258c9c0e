// One HTTP/1.1 request and its response over a connection from the cache or
// a new one. Internal to the engine; split over exchange_*.cpp by concern:
// the request (what is sent), the wire (connection, sending, reading) and
// the response (what the status and fields mean for the transfer).
#pragma once

#include <zarn/zarn.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/caches.h"
#include "auth/authenticator.h"
#include "proto/http/body_source.h"
#include "codec/chunked.h"
#include "codec/request_head.h"
#include "codec/response_head.h"
#include "net/connection.h"
#include "net/connector.h"
#include "net/proxy_config.h"
#include "util/uninitialized_buffer.h"

namespace zarn {
class Transfer;
struct ProtocolHandler;
}

namespace zarn::http {

// The shared pieces this engine builds on, by their short names.
using auth::Authenticator;
using auth::Credentials;
using codec::build_request_head;
using codec::ChunkedDecoder;
using codec::HeaderLine;
using codec::ResponseHeadParser;
using codec::UserHeader;
using codec::classify_user_header;
using codec::user_mentions;
using codec::user_value;
using auth::parse_userpwd;

// Request bodies larger than this ask the server first (Expect: 100-continue).
inline constexpr int64_t kExpectContinueThreshold = 1024 * 1024;
// Receive buffer when ZARNOPT_BUFFERSIZE leaves the choice to us.
inline constexpr size_t kDefaultReceiveBuffer = 256 * 1024;
// Unwanted bodies (redirects, errors) up to this size are read through so the
// connection can be reused; larger ones close it.
inline constexpr int64_t kDrainLimit = 256 * 1024;
// How often a request the server declined unprocessed goes again over a
// shared connection before it gets one of its own.
inline constexpr int kMaxRefusedRetries = 10;

struct RequestPlan {
  std::string method;          // as sent on the request line
  std::string semantic;        // GET, HEAD, POST or PUT: what the request does
  bool expects_body = true;    // false for HEAD: the response has no body
  int version = 11;            // 10 or 11
  std::string head;            // request line, fields and blank line
  std::unique_ptr<BodySource> body;
  // The whole body when it is in memory (empty when there is none);
  // nullopt when it is streamed.
  std::optional<std::string_view> body_bytes = std::string_view();
  bool chunked = false;        // body sent with chunked framing
  bool expect_continue = false;
};

enum class Framing { none, length, chunked, close };

using Sink = std::function<ZARNcode(const char*, size_t)>;

// The receive buffer and head parser, kept on the handle between exchanges.
struct ExchangeScratch : CacheSlot {
  ResponseHeadParser head;
  UninitializedBuffer buffer;
};

class Exchange {
 public:
  Exchange(const ProtocolHandler& handler, Transfer& t);
  ~Exchange();
  ZARNcode run();

 private:
  // --- request (exchange_request.cpp) ---
  ZARNcode plan_request();
  ZARNcode choose_method();
  ZARNcode choose_body(std::string& content_type);
  std::vector<struct HeaderLine> builtin_headers(const std::string& content_type,
                                                const std::string& target);
  std::string host_field() const;
  bool credentials_allowed() const;

  // --- wire (exchange_wire.cpp) ---
  ZARNcode acquire_connection(bool fresh);
  ZARNcode exchange_once();
  void show_request_head();
  ZARNcode send_request_body();
  ZARNcode send_chunk(const char* data, size_t length);
  // Reads one response head into head_; `got_nothing` when the peer
  // closed before sending a byte.
  ZARNcode read_head(bool& got_nothing);
  ZARNcode deliver_head_lines();
  ZARNcode read_body(Framing framing, int64_t length, const Sink& sink);
  ZARNcode body_bytes(const char* data, size_t length, const Sink& sink);
  void release_connection(bool clean);
  bool wants_http2() const;
  // Under HTTP/2 the end of a response is the end of its stream, and the
  // connection lives on.
  bool framed_by_stream() const;

  // Plain HTTP through an HTTP proxy: the request names the whole URL.
  bool absolute_form() const { return route_.forwarding(); }

  // --- authentication and cookies (exchange_auth.cpp) ---
  ZARNcode setup_auth();
  ZARNcode server_credentials(Credentials& out);
  void add_auth_fields(std::vector<HeaderLine>& h, const std::string& target);
  // Fails when the answer to a challenge must hash a body that is streamed.
  ZARNcode check_body_signable();
  // After a response: 401/407 may ask for another round.
  ZARNcode check_auth(bool& again);
  void take_cookies();

  // --- response (exchange_response.cpp) ---
  ZARNcode send_and_receive(bool& resend);
  // Gives up the connection a failed attempt used, and its failure.
  ZARNcode prepare_to_send_again();
  ZARNcode handle_response();
  ZARNcode check_framing(Framing& framing, int64_t& length);
  ZARNcode check_resume(bool& already_complete);
  bool wants_redirect() const;
  bool condition_fails_by_date();
  void plan_redirect();
  void record_response_info();
  ZARNcode make_body_sink(Sink& sink, Framing framing);
  ZARNcode drain(Framing framing, int64_t length);

  const ProtocolHandler& handler_;
  Transfer& t_;
  net::Endpoint endpoint_;
  net::Route route_;
  net::Lease lease_;
  bool tls_ = false;
  std::string host_;  // ASCII form, for connecting, Host and TLS
  int port_ = 0;
  int default_port_ = 80;
  RequestPlan plan_;
  net::Connection* conn_ = nullptr;  // the lease's connection while one is held
  bool reused_ = false;
  bool retry_ = false;               // failed on a reused connection before any reply
  bool salvage_reply(bool& final_seen);
  ExchangeScratch& scratch_;
  ResponseHeadParser& head_;
  UninitializedBuffer& buffer_;
  size_t rest_begin_ = 0;            // unread bytes buffer_[rest_begin_, rest_end_)
  size_t rest_end_ = 0;
  bool got_response_byte_ = false;
  bool body_sent_ = false;
  size_t chunk_used_ = 0;            // bytes the chunked decoder took in its last feed
  bool chunk_done_ = false;          // the chunked body has ended
  std::string transfer_codings_;     // the response's Transfer-Encoding list
  bool clean_end_ = false;           // the response ended where the next may start
  struct Decoders;
  std::unique_ptr<Decoders> decoders_;
  std::unique_ptr<Authenticator> server_auth_;
  std::unique_ptr<Authenticator> proxy_auth_;
  int auth_round_ = 0;               // requests resent for authentication so far
  bool auth_again_ = false;          // the last response asks for another round
  bool expect_refused_ = false;      // a 417 answered "Expect: 100-continue": send without it
};

}  // namespace zarn::http
