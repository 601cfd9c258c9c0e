// A socket address with its printable form, as the resolver hands it out.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

namespace zarn::net {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int port() const;
  void set_port(int port);
  // "127.0.0.1" or "::1" (no brackets, no port).
  std::string ip() const;
};

using AddressList = std::vector<Address>;

// Parses a numeric IPv4 or IPv6 address (brackets allowed around IPv6).
bool parse_ip(std::string_view text, int port, Address& out);
// Address of a connected or bound socket; false when the system refuses.
bool local_address(int fd, Address& out);

}  // namespace zarn::net
