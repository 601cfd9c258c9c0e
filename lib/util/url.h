// URL parsing and RFC 3986 reference resolution.
#pragma once

#include <zarn/zarn.h>

#include <string>
#include <string_view>

namespace zarn {

struct Url {
  std::string scheme;      // lower case
  std::string user;        // percent-decoded; empty when absent
  std::string password;    // percent-decoded
  bool has_user = false;
  bool has_password = false;
  std::string host;        // without brackets for IPv6 literals; lower case
  bool ipv6_literal = false;
  int port = 0;            // 0: the scheme's default
  std::string path;        // as written (still percent-encoded), "/" at least for hierarchical schemes
  std::string query;       // without the '?'
  bool has_query = false;
  std::string fragment;    // dropped from requests

  // The port to connect to: the explicit one or the scheme's default.
  int effective_port(int default_port) const { return port ? port : default_port; }
  // "host" or "[v6]", with ":port" when explicit.
  std::string authority() const;
  // path plus "?query": what goes on an HTTP request line.
  std::string path_and_query() const;
  // The URL as text, without user info and fragment.
  std::string str() const;
};

// Parses `text`. A URL without "scheme://" gets one guessed from the host
// (ftp. -> ftp, otherwise http). On failure returns ZARNE_URL_MALFORMAT and
// puts a one-line reason into `error`.
ZARNcode parse_url(std::string_view text, Url& out, std::string& error);

// Resolves a reference (a Location header, say) against an absolute base URL
// as RFC 3986 section 5.2 says. Returns the absolute URL text.
std::string resolve_reference(std::string_view base, std::string_view reference);

// Percent-decodes `text`; returns false for a malformed escape.
bool percent_decode(std::string_view text, std::string& out);

}  // namespace zarn
