/*
 * Reads and fills IPv4 and IPv6 socket addresses, both kept in one sockaddr_storage whose family
 * field decides how the bytes are read. The family must therefore be in place before a port is
 * set, which is why parse_ip copies the whole structure in first. With another family the port
 * reads as 0, the text is empty and setting a port does nothing.
 */
#include "net/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace zarn::net {

int Address::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

void Address::set_port(int port) {
  if (family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(static_cast<uint16_t>(port));
  else if (family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(static_cast<uint16_t>(port));
}

namespace {

// Dotted quad without going through the printf machinery: this runs for
// every request on a kept-alive connection.
std::string dotted_quad(const in_addr& address) {
  const auto* octets = reinterpret_cast<const unsigned char*>(&address);
  std::string text;
  text.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i) text += '.';
    unsigned value = octets[i];
    // Leading zeros are left out: 207 gives '2', then 20 % 10 = '0', then '7', while 7 gives only
    // its last digit.
    if (value >= 100) text += static_cast<char>('0' + value / 100);
    if (value >= 10) text += static_cast<char>('0' + value / 10 % 10);
    text += static_cast<char>('0' + value % 10);
  }
  return text;
}

}  // namespace

std::string Address::ip() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET)
    return dotted_quad(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr);
  if (family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text,
              sizeof text);
  return text;
}

bool parse_ip(std::string_view text, int port, Address& out) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // inet_pton needs a terminated string, which a view does not promise.
  std::string host(text);
  // Cleared before parsing, so a failed call leaves out empty.
  out = Address{};
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    std::memcpy(&out.storage, &v4, sizeof v4);
    out.length = sizeof v4;
    out.set_port(port);
    return true;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    std::memcpy(&out.storage, &v6, sizeof v6);
    out.length = sizeof v6;
    out.set_port(port);
    return true;
  }
  return false;
}

bool local_address(int fd, Address& out) {
  out = Address{};
  // getsockname reads this as the room available and overwrites it with the address's real size.
  out.length = sizeof out.storage;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length) == 0;
}

}  // namespace zarn::net
