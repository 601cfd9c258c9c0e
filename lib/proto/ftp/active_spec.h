// The active-mode address setting: "-" (the control connection's local
// address), an interface name, an IP address or a host name, each with an
// optional ":port" or ":low-high" for the listening port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn::ftp {

struct ActiveSpec {
  std::string where;  // empty: the control connection's local address
  int port_low = 0;   // 0: any port
  int port_high = 0;
};

// Nothing for a malformed port part (not a number, out of range, or a
// range whose end is below its start). "[v6]:port" brackets an IPv6
// address; a bare IPv6 address has no port part.
std::optional<ActiveSpec> parse_active_spec(std::string_view text);

}  // namespace zarn::ftp
