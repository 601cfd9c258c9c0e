// Reaching the server through a proxy: SOCKS below everything else, or an
// HTTP proxy that either forwards whole-URL requests or opens a CONNECT
// tunnel (always for TLS, for anything when asked).
#include "core/transfer.h"
#include "proto/http/exchange.h"
#include "codec/request_head.h"
#include "net/connect.h"
#include "net/socks.h"

namespace zarn::http {

namespace {

// CONNECT rounds: the first try plus the ones a 407 challenge asks for.
constexpr int kMaxTunnelRounds = 5;

}  // namespace

ZARNcode Exchange::choose_route() {
  std::string error;
  if (ZARNcode rc = net::choose_proxy(t_.opts, t_.url, proxy_, error))
    return t_.failf(rc, "Bad proxy setting: %s", error.c_str());
  tunnel_ = proxy_.use && !proxy_.socks() && (tls_ || t_.opts.httpproxytunnel);
  if (proxy_.use) t_.infof("Using the proxy %s", proxy_.describe().c_str());
  return ZARNE_OK;
}

bool Exchange::absolute_form() const { return proxy_.use && !proxy_.socks() && !tunnel_; }

ZARNcode Exchange::open_route() {
  if (!proxy_.use) return net::open_tcp(t_, host_, port_, conn_);
  ZARNcode rc = net::open_tcp(t_, proxy_.host, proxy_.port, conn_);
  if (rc == ZARNE_COULDNT_RESOLVE_HOST) return ZARNE_COULDNT_RESOLVE_PROXY;
  if (rc) return rc;
  if (proxy_.socks()) {
    conn_->set_phase_deadline(net::Deadline::after_ms(t_.connect_budget_ms()), "SOCKS handshake");
    rc = conn_->push_filter(t_, std::make_unique<net::SocksFilter>(proxy_, host_, port_));
    conn_->clear_phase_deadline();
    return rc;
  }
  if (tunnel_) return open_tunnel();
  return ZARNE_OK;
}

std::string Exchange::connect_request_head() {
  std::string authority = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  authority += ":" + std::to_string(port_);
  std::vector<HeaderLine> fields;
  fields.push_back({"Host", authority});
  if (proxy_auth_) {
    std::string value = proxy_auth_->field_value("CONNECT", authority, std::string_view());
    if (!value.empty()) fields.push_back({"Proxy-Authorization", value});
  }
  if (t_.opts.useragent) fields.push_back({"User-Agent", *t_.opts.useragent});
  fields.push_back({"Proxy-Connection", "Keep-Alive"});
  // The server's own fields stay out of the tunnel request: only the ones
  // meant for the proxy go there.
  std::vector<std::string> proxy_fields;
  if (t_.opts.headeropt == ZARNHEADER_SEPARATE) proxy_fields = t_.opts.proxyheader;
  int version = proxy_.type == ZARNPROXY_HTTP_1_0 ? 10 : 11;
  return build_request_head("CONNECT", authority, version, fields, proxy_fields);
}

// One CONNECT request and its answer; `again` when a 407 challenge is worth
// another round.
ZARNcode Exchange::tunnel_once(bool& again) {
  again = false;
  got_response_byte_ = false;
  rest_begin_ = rest_end_ = 0;
  std::string head = connect_request_head();
  t_.debug(ZARNINFO_HEADER_OUT, head.data(), head.size());
  if (ZARNcode rc = conn_->send_all(t_, head.data(), head.size())) return rc;
  do {
    bool got_nothing = false;
    if (ZARNcode rc = read_head(got_nothing)) return rc;
    if (got_nothing)
      return t_.failf(ZARNE_COULDNT_CONNECT, "The proxy %s closed the connection instead of "
                      "answering the tunnel request", proxy_.describe().c_str());
  } while (head_.informational());
  int status = head_.status();
  t_.info.http_connectcode = status;
  if (status >= 200 && status < 300) {
    t_.infof("The proxy opened a tunnel to %s port %d", host_.c_str(), port_);
    return ZARNE_OK;
  }
  if (status == 407 && proxy_auth_) {
    ZARNcode rc = proxy_auth_->on_challenge(t_, head_.get_all("Proxy-Authenticate"), again);
    t_.info.proxyauth_avail = static_cast<long>(proxy_auth_->offered());
    if (rc) return rc;
  }
  bool close = head_.has_token("Connection", "close") ||
               head_.has_token("Proxy-Connection", "close") || head_.version() < 11;
  conn_->keep_alive = !close;
  if (again) {
    Framing framing = Framing::close;
    int64_t length = -1;
    if (head_.get("Transfer-Encoding"))
      framing = Framing::chunked;
    else if (auto cl = head_.get("Content-Length"); cl && !cl->empty())
      framing = Framing::length, length = std::strtoll(std::string(*cl).c_str(), nullptr, 10);
    if (ZARNcode rc = drain(framing, length)) return rc;
    if (!clean_end_) conn_->keep_alive = false;
    return ZARNE_OK;
  }
  std::string reason = head_.reason();
  return t_.failf(ZARNE_COULDNT_CONNECT, "The proxy refused the tunnel: %d%s%s", status,
                  reason.empty() ? "" : " ", reason.c_str());
}

ZARNcode Exchange::open_tunnel() {
  t_.infof("Asking the proxy for a tunnel to %s port %d", host_.c_str(), port_);
  for (int round = 0; round < kMaxTunnelRounds; ++round) {
    bool again = false;
    if (ZARNcode rc = tunnel_once(again)) return rc;
    if (!again) return ZARNE_OK;
    if (!conn_->keep_alive) {
      // The proxy closed after its challenge: the next round needs a new
      // connection, unless the method binds to this one.
      if (proxy_auth_->binds_connection())
        return t_.failf(ZARNE_COULDNT_CONNECT,
                        "The proxy closed the connection in the middle of NTLM authentication");
      conn_.reset();
      ZARNcode rc = net::open_tcp(t_, proxy_.host, proxy_.port, conn_);
      if (rc == ZARNE_COULDNT_RESOLVE_HOST) return ZARNE_COULDNT_RESOLVE_PROXY;
      if (rc) return rc;
    }
  }
  return t_.failf(ZARNE_COULDNT_CONNECT, "The proxy kept asking for authentication");
}

}  // namespace zarn::http
