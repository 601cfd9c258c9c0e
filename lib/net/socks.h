// SOCKS4, SOCKS4a and SOCKS5 (RFC 1928, with the user/password method of
// RFC 1929) as a transport filter: the handshake runs at connect, then data
// passes straight through to the layer below.
#pragma once

#include <memory>
#include <string>

#include "net/filter.h"
#include "net/proxy_config.h"

namespace zarn::net {

class SocksFilter : public Filter {
 public:
  // `host` and `port` are the destination the proxy is asked to reach.
  SocksFilter(ProxyChoice proxy, std::string host, int port);

  ZARNcode connect(Transfer& t, Connection& conn) override;
  IoResult send(Transfer& t, const char* data, size_t length) override;
  IoResult recv(Transfer& t, char* buffer, size_t capacity) override;
  bool data_pending() const override;
  const char* name() const override { return "socks"; }
  bool passes_through() const override { return true; }

 private:
  ZARNcode socks4(Transfer& t, Connection& conn, bool remote_names);
  ZARNcode socks5(Transfer& t, Connection& conn, bool remote_names);
  ZARNcode recv_exact(Transfer& t, Connection& conn, unsigned char* buffer, size_t length);

  ProxyChoice proxy_;
  std::string host_;
  int port_;
  Filter* lower_ = nullptr;
};

}  // namespace zarn::net
