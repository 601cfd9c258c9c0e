/*
 * Decides whether a transfer uses a proxy and takes the proxy string apart. choose_proxy takes the
 * string from the options or else the environment, drops it when the no-proxy list names the host,
 * and only then has parse_proxy_string fill the ProxyChoice. Separate proxy credentials are laid
 * over the parsed result last. A direct connection is reported as success with `use` left false.
 */
#include "net/proxy_config.h"

#include <cstdlib>
#include <optional>

#include "util/strings.h"

namespace zarn::net {

namespace {

// Keeps an unset variable apart from one set to nothing. The difference matters to the callers: an
// empty value ends their search and is taken as a setting of its own.
std::optional<std::string> env(const char* name) {
  const char* value = getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The proxy the environment names for a scheme. http_proxy is honoured in
// lower case only: a CGI program gets request headers as HTTP_* variables,
// so an upper-case HTTP_PROXY may be attacker-controlled.
std::optional<std::string> proxy_from_environment(const std::string& scheme) {
  if (scheme == "http") {
    if (auto v = env("http_proxy")) return v;
  } else {
    std::string lower_name = scheme + "_proxy";
    std::string upper_name;
    for (char c : lower_name) upper_name += ascii_toupper(c);
    if (auto v = env(lower_name.c_str())) return v;
    if (auto v = env(upper_name.c_str())) return v;
  }
  // Reached only when the scheme's own variable is unset. With https_proxy set to an empty string
  // and all_proxy naming a host, https goes direct, because the empty value was already returned
  // above.
  if (auto v = env("all_proxy")) return v;
  if (auto v = env("ALL_PROXY")) return v;
  return std::nullopt;
}

}  // namespace

std::string ProxyChoice::describe() const {
  const char* scheme = "http";
  switch (type) {
    case ZARNPROXY_SOCKS4: scheme = "socks4"; break;
    case ZARNPROXY_SOCKS4A: scheme = "socks4a"; break;
    case ZARNPROXY_SOCKS5: scheme = "socks5"; break;
    case ZARNPROXY_SOCKS5_HOSTNAME: scheme = "socks5h"; break;
    default: break;
  }
  bool v6 = host.find(':') != std::string::npos;
  return std::string(scheme) + "://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ZARNcode parse_proxy_string(std::string_view text, long default_type, ProxyChoice& out,
                            std::string& error) {
  // Starts from the defaults, so port 1080 stands unless the string names another. On failure
  // `out` may be partly filled, so it counts only when ZARNE_OK is returned.
  out = ProxyChoice{};
  out.use = true;
  out.type = default_type;
  std::string_view rest = trim_blanks(text);
  size_t sep = rest.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, sep);
    // The scheme "http" cannot express the 1.0 variant, so a default of ZARNPROXY_HTTP_1_0 is kept
    // rather than overruled.
    if (iequals(scheme, "http"))
      out.type = default_type == ZARNPROXY_HTTP_1_0 ? ZARNPROXY_HTTP_1_0 : ZARNPROXY_HTTP;
    else if (iequals(scheme, "socks4"))
      out.type = ZARNPROXY_SOCKS4;
    else if (iequals(scheme, "socks4a"))
      out.type = ZARNPROXY_SOCKS4A;
    else if (iequals(scheme, "socks5"))
      out.type = ZARNPROXY_SOCKS5;
    else if (iequals(scheme, "socks5h"))
      out.type = ZARNPROXY_SOCKS5_HOSTNAME;
    else {
      error = "unsupported proxy scheme '" + std::string(scheme) + "'";
      return ZARNE_UNSUPPORTED_PROTOCOL;
    }
    rest.remove_prefix(sep + 3);
  }
  // The path is cut off before the credentials are looked for, so a slash in a password has to be
  // percent-encoded.
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos) rest = rest.substr(0, slash);
  // The last '@' ends the credentials and the first ':' within them ends the user name:
  // "u:a:b@c@host" gives user "u", password "a:b@c" and host "host".
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    size_t colon = userinfo.find(':');
    if (!percent_decode(userinfo.substr(0, colon), out.user) ||
        (colon != std::string_view::npos &&
         !percent_decode(userinfo.substr(colon + 1), out.password))) {
      error = "malformed user name or password in the proxy string";
      return ZARNE_URL_MALFORMAT;
    }
    out.has_credentials = true;
    rest.remove_prefix(at + 1);
  }
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      error = "unterminated IPv6 address in the proxy string";
      return ZARNE_URL_MALFORMAT;
    }
    out.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() == ':') port_text = rest.substr(1);
  } else {
    // Without a colon, substr(0, npos) takes the whole rest as the host and port_text stays empty.
    size_t colon = rest.rfind(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (out.host.empty()) {
    error = "the proxy string names no host";
    return ZARNE_URL_MALFORMAT;
  }
  if (!port_text.empty()) {
    int port = 0;
    for (char c : port_text) {
      // Testing the size before each further digit keeps the product small: port is at most 65535
      // here, so the next value is at most 655359 and cannot overflow. The range check after the
      // loop catches what the last digit added, such as 99999.
      if (!is_ascii_digit(c) || port > 65535) {
        error = "bad port number in the proxy string";
        return ZARNE_URL_MALFORMAT;
      }
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) {
      error = "bad port number in the proxy string";
      return ZARNE_URL_MALFORMAT;
    }
    out.port = port;
  }
  return ZARNE_OK;
}

bool noproxy_matches(std::string_view list, std::string_view host) {
  if (host.empty()) return false;
  // The list holds bare addresses, so the brackets of an IPv6 host are taken off. The empty host
  // was turned away above, which front() relies on.
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = trim_blanks(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // With the leading dot gone, ".example.com" and "example.com" behave alike, and both match the
    // bare domain too.
    if (entry.front() == '.') entry.remove_prefix(1);
    if (iequals(entry, host)) return true;
    if (host.size() > entry.size() && iends_with(host, entry) &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

ZARNcode choose_proxy(const Options& options, const Url& url, ProxyChoice& out, std::string& error) {
  out = ProxyChoice{};
  std::optional<std::string> proxy = options.proxy;
  bool from_environment = false;
  if (!proxy) {
    proxy = proxy_from_environment(url.scheme);
    from_environment = proxy.has_value();
  }
  if (!proxy || proxy->empty()) return ZARNE_OK;  // "" means no proxy at all

  std::optional<std::string> noproxy = options.noproxy;
  // Only an unset option falls back to the environment; an option set to an empty list matches no
  // host and so overrides no_proxy.
  if (!noproxy) noproxy = env("no_proxy");
  if (!noproxy) noproxy = env("NO_PROXY");
  if (noproxy && noproxy_matches(*noproxy, url.host)) return ZARNE_OK;

  // The proxytype option describes the proxy given by option, so it is not applied to one found in
  // the environment.
  long default_type = from_environment ? ZARNPROXY_HTTP : options.proxytype;
  ZARNcode rc = parse_proxy_string(*proxy, default_type, out, error);
  if (rc != ZARNE_OK) return rc;
  if (options.proxyport && proxy->find("://") == std::string::npos &&
      proxy->find(':') == std::string::npos)
    out.port = static_cast<int>(options.proxyport);
  // These replace credentials from the proxy string. They are taken literally, without
  // percent-decoding, and split at the first colon, so a password may contain colons.
  if (options.proxyuserpwd) {
    const std::string& up = *options.proxyuserpwd;
    size_t colon = up.find(':');
    out.user = up.substr(0, colon);
    out.password = colon == std::string::npos ? std::string() : up.substr(colon + 1);
    out.has_credentials = true;
  }
  return ZARNE_OK;
}

}  // namespace zarn::net
