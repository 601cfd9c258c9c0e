// Which proxy, if any, a transfer goes through: ZARNOPT_PROXY or the
// conventional environment variables, minus the hosts of the no-proxy list.
#pragma once

#include <zarn/zarn.h>

#include <string>
#include <string_view>

#include "core/options.h"
#include "util/url.h"

namespace zarn::net {

struct ProxyChoice {
  bool use = false;
  long type = ZARNPROXY_HTTP;   // ZARNPROXY_*
  std::string host;             // brackets removed for IPv6 literals
  int port = 1080;
  std::string user;             // from the proxy string or PROXYUSERPWD
  std::string password;
  bool has_credentials = false;
  bool socks() const { return type >= ZARNPROXY_SOCKS4; }
  // For messages and cache keys: "socks5h://host:port" and the like.
  std::string describe() const;
};

// Decides the proxy for `url`; `out.use` is false for a direct connection.
// A malformed proxy string fails with ZARNE_URL_MALFORMAT and `error` set.
ZARNcode choose_proxy(const Options& options, const Url& url, ProxyChoice& out, std::string& error);

// Parses "[scheme://][user:password@]host[:port]" with `default_type` for
// a string without a scheme.
ZARNcode parse_proxy_string(std::string_view text, long default_type, ProxyChoice& out,
                            std::string& error);

// True when `host` is named by a no-proxy list: "*", comma-separated host
// names matched as domain suffixes ("example.com" and ".example.com" both
// cover "www.example.com"), or IP addresses matched exactly.
bool noproxy_matches(std::string_view list, std::string_view host);

}  // namespace zarn::net
