// An HTTP proxy's CONNECT tunnel as a transport filter: at connect it asks
// the proxy for a tunnel to the destination (answering 407 challenges), and
// afterwards passes bytes straight through. Bytes the destination sent right
// behind the proxy's answer (an FTP greeting, say) are served first.
#pragma once

#include <memory>
#include <string>

#include "auth/authenticator.h"
#include "codec/response_head.h"
#include "net/filter.h"
#include "net/proxy_config.h"

namespace zarn::net {

class HttpTunnelFilter : public Filter {
 public:
  // `proxy_auth` outlives the filter: a challenge may need the next round
  // on a new connection, with a new filter sharing the conversation.
  HttpTunnelFilter(ProxyChoice proxy, std::string host, int port, auth::Authenticator& proxy_auth);

  // ZARNE_AGAIN: the proxy closed after a challenge worth answering; the
  // caller opens a new connection to the proxy and tries again.
  ZARNcode connect(Transfer& t, Connection& conn) override;
  IoResult send(Transfer& t, const char* data, size_t length) override;
  IoResult recv(Transfer& t, char* buffer, size_t capacity) override;
  bool data_pending() const override;
  bool idle_input_is_harmless(Transfer& t) override;
  const char* name() const override { return "http-tunnel"; }
  bool passes_through() const override { return unread_.empty(); }

 private:
  ZARNcode round(Transfer& t, Connection& conn, bool& again, bool& proxy_closes);
  ZARNcode read_head(Transfer& t, Connection& conn);
  ZARNcode skip_body(Transfer& t, Connection& conn, bool& clean);
  ZARNcode more_input(Transfer& t, Connection& conn, bool& closed);

  ProxyChoice proxy_;
  std::string host_;
  int port_;
  auth::Authenticator& auth_;
  codec::ResponseHeadParser head_;
  std::string unread_;   // received from the proxy, not yet consumed
  Filter* lower_ = nullptr;
};

}  // namespace zarn::net
