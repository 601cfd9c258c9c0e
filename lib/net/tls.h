// TLS as a transport filter (OpenSSL 3). Any protocol puts it on top of a
// connected socket (right after TCP connect for https, mid-stream for
// STARTTLS-style upgrades) and then talks through it like a plain socket.
//
// Notes on options that OpenSSL 3 makes moot:
//  - ZARNOPT_SSL_ENABLE_NPN is accepted and has no effect: OpenSSL 3 keeps
//    no client-side NPN; ALPN does that job.
//  - ZARNOPT_RANDOM_FILE and ZARNOPT_EGDSOCKET are accepted and ignored:
//    OpenSSL 3 seeds its generator from the operating system by itself.
#pragma once

#include <zarn/zarn.h>

#include <memory>
#include <string>
#include <vector>

#include "net/filter.h"

namespace zarn {
class Transfer;
struct Options;
}  // namespace zarn

namespace zarn::net {

struct TlsTarget {
  std::string host;                // name to check the certificate against (and SNI)
  bool host_is_ip = false;         // IPv4/IPv6 literal: no SNI, IP SAN check
  int port = 0;
  std::vector<std::string> alpn;   // protocols to offer, most wanted first
  // A TLS connection whose session to resume (an FTP data connection
  // resumes its control connection's session, as servers may insist).
  const Filter* session_from = nullptr;
};

// Builds a TLS filter for one connection; configuration errors (bad CA file,
// client cert) fail here with t.failf.
ZARNcode make_tls_filter(Transfer& t, const TlsTarget& target, std::unique_ptr<Filter>& out);

// The ALPN protocol the server chose ("h2", "http/1.1" or empty), valid
// after connect. Empty for a filter that is not TLS.
std::string tls_negotiated_alpn(const Filter& filter);

// Lets a TLS layer read ahead of the record asked for: many small records
// then cost one socket read, not two each. Off by default (bulk transfers
// are cheaper without it); never for a connection that may end TLS and go
// on in the clear, whose first clear bytes would be read as TLS.
void tls_read_ahead(Filter& filter, bool on);

// A key for the connection cache: connections made under different TLS
// settings never mix.
std::string tls_config_key(const Options& options);

}  // namespace zarn::net
