// Host-key checks against a file in OpenSSH's known_hosts format: plain and
// hashed host names, "[host]:port" names for other ports than 22, wildcard
// and negated patterns, and @revoked lines. Pure: the caller reads the file
// and hands over the key the server presented.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::ssh {

enum class KnownHostStatus {
  kMatch,      // an entry for this host holds exactly this key
  kMismatch,   // the host is listed, but with another key
  kRevoked,    // the key is marked @revoked
  kUnknown,    // no entry names this host
};

struct KnownHostVerdict {
  KnownHostStatus status = KnownHostStatus::kUnknown;
  size_t line = 0;          // the deciding entry's line number (1-based), 0 when none
  std::string listed_type;  // for kMismatch: the key type the entry holds
};

// The name a host is listed under: "host" on port 22, else "[host]:port".
std::string known_hosts_name(std::string_view host, int port);

// The key type named inside an SSH public key blob ("ssh-ed25519", ...);
// empty when the blob is malformed.
std::string key_type_of_blob(const std::vector<unsigned char>& blob);

// Looks `key_blob` up for host:port in the text of a known_hosts file.
KnownHostVerdict check_known_host(std::string_view file_text, std::string_view host, int port,
                                  const std::vector<unsigned char>& key_blob);

// The key types the file lists for host:port, in file order without
// repeats: the handshake asks for these first, so that a host known by its
// RSA key is not refused for showing its ed25519 key.
std::vector<std::string> known_key_types(std::string_view file_text, std::string_view host,
                                         int port);

// True when `pattern` (OpenSSH style: "*" any run, "?" one character)
// matches `name`, ignoring ASCII case.
bool host_pattern_matches(std::string_view pattern, std::string_view name);

}  // namespace zarn::ssh
