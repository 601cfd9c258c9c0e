/*
 * Negotiates a CONNECT tunnel with an HTTP proxy, then relays bytes unchanged. connect repeats
 * round until the proxy accepts, refuses or has to be reached anew; a round sends one request,
 * reads the answer with read_head and, if a challenge can be answered, drains its body with
 * skip_body. What arrives meanwhile collects in unread_, which the parsing steps consume from the
 * front. Whatever is left there once the tunnel opens belongs to the layer above, so recv serves
 * it before reading below. connect has to run before the other calls, because it sets lower_.
 */
#include "net/http_tunnel.h"

#include <cstring>
#include <vector>

#include "codec/chunked.h"
#include "codec/request_head.h"
#include "core/transfer.h"
#include "net/connection.h"

namespace zarn::net {

namespace {

// A challenge answer with a body larger than this is not read through: the
// proxy is asked again on a new connection.
constexpr int64_t kSkipLimit = 256 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

}  // namespace

HttpTunnelFilter::HttpTunnelFilter(ProxyChoice proxy, std::string host, int port,
                                   auth::Authenticator& proxy_auth)
    : proxy_(std::move(proxy)), host_(std::move(host)), port_(port), auth_(proxy_auth) {}

// Appends one read to unread_. End of stream is not an error here: it returns ZARNE_OK with
// `closed` set, so read_head can fail on it while skip_body merely gives up on reuse.
ZARNcode HttpTunnelFilter::more_input(Transfer& t, Connection& conn, bool& closed) {
  char buffer[kReadChunk];
  size_t got = 0;
  closed = false;
  if (ZARNcode rc = conn.recv_some(t, buffer, sizeof buffer, got)) return rc;
  if (got == 0) {
    closed = true;
    return ZARNE_OK;
  }
  unread_.append(buffer, got);
  return ZARNE_OK;
}

// Interim 1xx answers are parsed, delivered and dropped by the outer loop, so head_ ends up
// holding the final answer.
ZARNcode HttpTunnelFilter::read_head(Transfer& t, Connection& conn) {
  do {
    head_.reset();
    for (;;) {
      if (unread_.empty()) {
        bool closed = false;
        if (ZARNcode rc = more_input(t, conn, closed)) return rc;
        if (closed)
          return t.failf(ZARNE_COULDNT_CONNECT,
                         "The proxy %s closed the connection instead of answering the tunnel "
                         "request", proxy_.describe().c_str());
      }
      size_t used = 0;
      auto result = head_.feed(unread_.data(), unread_.size(), used);
      // Only the bytes the parser used go. If a read brings 100 bytes and the head takes 60, the
      // other 40 stay for skip_body or, after a 2xx, for recv.
      unread_.erase(0, used);
      if (result == codec::ResponseHeadParser::Result::error)
        return t.failf(head_.error_code(), "%s", head_.error_message().c_str());
      if (result == codec::ResponseHeadParser::Result::complete) break;
    }
    for (std::string_view line : head_.raw_lines()) {
      t.debug(ZARNINFO_HEADER_IN, line.data(), line.size());
      if (ZARNcode rc = t.deliver_header(line.data(), line.size())) return rc;
    }
  } while (head_.informational());
  return ZARNE_OK;
}

// Reads past the body of a challenge so the next round can use the same
// connection; `clean` is false when that is not possible.
ZARNcode HttpTunnelFilter::skip_body(Transfer& t, Connection& conn, bool& clean) {
  // Giving up on the body returns ZARNE_OK with `clean` still false, which round turns into
  // proxy_closes. An error comes back only when a read itself fails.
  clean = false;
  // Transfer-Encoding is looked at first because in HTTP/1.1 it overrides a Content-Length sent
  // along with it.
  if (head_.get("Transfer-Encoding")) {
    int64_t seen = 0;
    codec::ChunkedDecoder chunked([&seen](const char*, size_t n) {
      seen += static_cast<int64_t>(n);
      return seen > kSkipLimit ? ZARNE_WRITE_ERROR : ZARNE_OK;
    });
    while (!chunked.done()) {
      if (unread_.empty()) {
        bool closed = false;
        if (ZARNcode rc = more_input(t, conn, closed)) return rc;
        if (closed) return ZARNE_OK;
      }
      size_t used = 0;
      if (chunked.feed(unread_.data(), unread_.size(), used) != ZARNE_OK) return ZARNE_OK;
      unread_.erase(0, used);
    }
    clean = true;
    return ZARNE_OK;
  }
  auto length_field = head_.get("Content-Length");
  if (!length_field || length_field->empty()) return ZARNE_OK;  // ends at close
  int64_t left = std::strtoll(std::string(*length_field).c_str(), nullptr, 10);
  // A length too big for strtoll comes back as the largest value and so also ends here. A body of
  // exactly 262144 bytes is still drained.
  if (left < 0 || left > kSkipLimit) return ZARNE_OK;
  while (left > 0) {
    if (unread_.empty()) {
      bool closed = false;
      if (ZARNcode rc = more_input(t, conn, closed)) return rc;
      if (closed) return ZARNE_OK;
    }
    // Never takes more than the body: with 100 bytes left and 130 buffered, 30 stay in unread_ as
    // the start of the next answer.
    size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(unread_.size())));
    unread_.erase(0, take);
    left -= static_cast<int64_t>(take);
  }
  clean = true;
  return ZARNE_OK;
}

// One CONNECT request and its answer; `again` when a 407 challenge is worth
// another round.
ZARNcode HttpTunnelFilter::round(Transfer& t, Connection& conn, bool& again, bool& proxy_closes) {
  again = false;
  proxy_closes = false;
  // An IPv6 literal needs brackets to keep its colons apart from the port: "::1" with port 443
  // gives "[::1]:443".
  std::string authority = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  authority += ":" + std::to_string(port_);
  std::vector<codec::HeaderLine> fields;
  fields.push_back({"Host", authority});
  std::string credentials = auth_.field_value("CONNECT", authority, std::string_view());
  if (!credentials.empty()) fields.push_back({"Proxy-Authorization", credentials});
  if (t.opts.useragent) fields.push_back({"User-Agent", *t.opts.useragent});
  fields.push_back({"Proxy-Connection", "Keep-Alive"});
  // The destination's own fields stay out of the tunnel request: only the
  // ones meant for the proxy go there.
  std::vector<std::string> proxy_fields;
  if (t.opts.headeropt == ZARNHEADER_SEPARATE) proxy_fields = t.opts.proxyheader;
  int version = proxy_.type == ZARNPROXY_HTTP_1_0 ? 10 : 11;
  // Checked before anything is sent, since a line break inside a value would let it add header
  // lines of its own.
  if (std::optional<std::string> field = codec::find_line_break("CONNECT", fields, proxy_fields))
    return t.failf(ZARNE_BAD_FUNCTION_ARGUMENT,
                   "Refusing to send a request: the %s header holds a CR or LF byte",
                   field->c_str());
  std::string head = codec::build_request_head("CONNECT", authority, version, fields, proxy_fields);
  t.debug(ZARNINFO_HEADER_OUT, head.data(), head.size());
  if (ZARNcode rc = conn.send_all(t, head.data(), head.size())) return rc;
  if (ZARNcode rc = read_head(t, conn)) return rc;

  int status = head_.status();
  t.info.http_connectcode = status;
  // A 2xx answer to CONNECT has no body whatever its fields say, so unread_ is left untouched for
  // recv.
  if (status >= 200 && status < 300) {
    t.infof("The proxy opened a tunnel to %s port %d", host_.c_str(), port_);
    return ZARNE_OK;
  }
  if (status == 407) {
    ZARNcode rc = auth_.on_challenge(t, head_.get_all("Proxy-Authenticate"), again);
    // Recorded before rc is checked, so the offered methods are known even when answering the
    // challenge failed.
    t.info.proxyauth_avail = static_cast<long>(auth_.offered());
    if (rc) return rc;
  }
  if (again) {
    // An answer below HTTP/1.1 counts as closing even if it asks for keep-alive.
    proxy_closes = head_.has_token("Connection", "close") ||
                   head_.has_token("Proxy-Connection", "close") || head_.version() < 11;
    bool clean = false;
    if (!proxy_closes) {
      if (ZARNcode rc = skip_body(t, conn, clean)) return rc;
      if (!clean) proxy_closes = true;
    }
    return ZARNE_OK;
  }
  std::string reason = head_.reason();
  return t.failf(ZARNE_COULDNT_CONNECT, "The proxy refused the tunnel: %d%s%s", status,
                 reason.empty() ? "" : " ", reason.c_str());
}

ZARNcode HttpTunnelFilter::connect(Transfer& t, Connection& conn) {
  // The top of the stack must still be the layer below at this point; if this filter were already
  // on it, send and recv would call themselves.
  lower_ = &conn.top();
  t.infof("Asking the proxy for a tunnel to %s port %d", host_.c_str(), port_);
  for (;;) {
    bool again = false;
    bool proxy_closes = false;
    if (ZARNcode rc = round(t, conn, again, proxy_closes)) return rc;
    if (!again) return ZARNE_OK;
    if (proxy_closes) {
      // The next round needs a new connection, unless the method binds to
      // this one.
      if (auth_.binds_connection())
        return t.failf(ZARNE_COULDNT_CONNECT,
                       "The proxy closed the connection in the middle of NTLM authentication");
      return ZARNE_AGAIN;
    }
  }
}

IoResult HttpTunnelFilter::send(Transfer& t, const char* data, size_t length) {
  return lower_->send(t, data, length);
}

IoResult HttpTunnelFilter::recv(Transfer& t, char* buffer, size_t capacity) {
  if (unread_.empty()) return lower_->recv(t, buffer, capacity);
  // Returns buffered bytes alone, without topping up from below: 25 bytes read with a capacity of
  // 10 come out as 10, 10 and 5.
  size_t n = std::min(capacity, unread_.size());
  std::memcpy(buffer, unread_.data(), n);
  unread_.erase(0, n);
  return {IoStatus::ok, n};
}

// Buffered bytes must count, because the socket may never turn readable for data that has already
// been received.
bool HttpTunnelFilter::data_pending() const { return !unread_.empty() || lower_->data_pending(); }

bool HttpTunnelFilter::idle_input_is_harmless(Transfer& t) {
  return unread_.empty() && lower_->idle_input_is_harmless(t);
}

}  // namespace zarn::net
