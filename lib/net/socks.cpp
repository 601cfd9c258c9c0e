/*
 * Asks a SOCKS proxy to open a connection to host_ and port_, then hands reads and writes
 * unchanged to the layer below. connect() records that layer and runs the SOCKS4 or SOCKS5
 * dialogue for the proxy type, so it has to come before send() and recv(). The dialogue goes
 * through the Connection, with recv_exact() reading each reply at its exact size so that no
 * tunnelled byte is swallowed. When names are resolved locally, local_address_for() supplies the
 * address to put in the request.
 */
#include "net/socks.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "core/transfer.h"
#include "net/address.h"
#include "net/connection.h"
#include "net/resolver.h"

namespace zarn::net {

namespace {

// Reply code 90 means success and is handled by the caller, so it would read as unknown here.
const char* socks4_reason(unsigned char code) {
  switch (code) {
    case 91: return "request rejected or failed";
    case 92: return "the proxy cannot reach the client's identd";
    case 93: return "the client's identd reported a different user";
    default: return "unknown reply code";
  }
}

const char* socks5_reason(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
  }
}

// Resolves the destination on this side, for the SOCKS kinds that need an
// address rather than a name.
ZARNcode local_address_for(Transfer& t, const std::string& host, int port, bool ipv4_only,
                           Address& out) {
  AddressList addresses;
  // The lookup gets its time limit from the transfer's connect budget.
  ZARNcode rc = resolve_host(t, host, port, Deadline::after_ms(t.connect_budget_ms()), addresses);
  if (rc != ZARNE_OK) return rc;
  for (const Address& a : addresses) {
    // The first usable address in resolver order wins, and later ones are not tried if the proxy
    // fails to reach it. SOCKS4 requests have room for four address bytes, hence the IPv4
    // restriction there.
    if (!ipv4_only || a.family() == AF_INET) {
      out = a;
      return ZARNE_OK;
    }
  }
  return t.failf(ZARNE_COULDNT_RESOLVE_HOST, "SOCKS4 needs an IPv4 address for %s and found none",
                 host.c_str());
}

}  // namespace

SocksFilter::SocksFilter(ProxyChoice proxy, std::string host, int port)
    : proxy_(std::move(proxy)), host_(std::move(host)), port_(port) {}

ZARNcode SocksFilter::connect(Transfer& t, Connection& conn) {
  // This has to run while another filter is still on top: if this one were already the top, lower_
  // would point to itself and send() would recurse without end.
  lower_ = &conn.top();
  switch (proxy_.type) {
    case ZARNPROXY_SOCKS4: return socks4(t, conn, false);
    case ZARNPROXY_SOCKS4A: return socks4(t, conn, true);
    case ZARNPROXY_SOCKS5: return socks5(t, conn, false);
    case ZARNPROXY_SOCKS5_HOSTNAME: return socks5(t, conn, true);
    default: return t.failf(ZARNE_BAD_FUNCTION_ARGUMENT, "not a SOCKS proxy type: %ld", proxy_.type);
  }
}

// Loops because TCP may deliver a reply in pieces: if 8 bytes are wanted and 3 arrive, the next
// read asks for 5 at offset 3. It never asks for more than is missing, so bytes after the reply
// stay unread for whoever reads next. A length of 0 succeeds without reading.
ZARNcode SocksFilter::recv_exact(Transfer& t, Connection& conn, unsigned char* buffer,
                                 size_t length) {
  size_t have = 0;
  while (have < length) {
    size_t got = 0;
    ZARNcode rc = conn.recv_some(t, reinterpret_cast<char*>(buffer) + have, length - have, got);
    if (rc != ZARNE_OK) return rc;
    if (got == 0)
      return t.failf(ZARNE_COULDNT_CONNECT, "SOCKS proxy %s closed the connection during the handshake",
                     proxy_.describe().c_str());
    have += got;
  }
  return ZARNE_OK;
}

ZARNcode SocksFilter::socks4(Transfer& t, Connection& conn, bool remote_names) {
  // Version 4, command 1 (connect), then the port with its high byte first: 8080 is 0x1f90 and
  // goes out as 31, 144.
  std::vector<unsigned char> request = {4, 1, static_cast<unsigned char>(port_ >> 8),
                                        static_cast<unsigned char>(port_ & 0xff)};
  if (remote_names) {
    // 0.0.0.1 tells a SOCKS4a proxy that the name follows.
    request.insert(request.end(), {0, 0, 0, 1});
  } else {
    Address target;
    ZARNcode rc = local_address_for(t, host_, port_, true, target);
    if (rc != ZARNE_OK) return rc;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(target.sa());
    // sin_addr is already in network byte order, so its four bytes are copied as they stand.
    const auto* ip = reinterpret_cast<const unsigned char*>(&v4->sin_addr);
    request.insert(request.end(), ip, ip + 4);
  }
  // The user name has no length field; the zero byte ends it. With no user name, the zero byte
  // alone is sent.
  request.insert(request.end(), proxy_.user.begin(), proxy_.user.end());
  request.push_back(0);
  if (remote_names) {
    if (host_.size() > 255)
      return t.failf(ZARNE_COULDNT_CONNECT, "host name too long for SOCKS4a: %s", host_.c_str());
    request.insert(request.end(), host_.begin(), host_.end());
    request.push_back(0);
  }
  t.infof("SOCKS4%s request for %s:%d", remote_names ? "a" : "", host_.c_str(), port_);
  ZARNcode rc = conn.send_all(t, reinterpret_cast<const char*>(request.data()), request.size());
  if (rc != ZARNE_OK) return rc;
  // The reply is 8 bytes long, and all of them are read although only the first two are examined;
  // leftovers would look like the first data from the destination.
  unsigned char reply[8];
  rc = recv_exact(t, conn, reply, sizeof(reply));
  if (rc != ZARNE_OK) return rc;
  if (reply[0] != 0)
    return t.failf(ZARNE_COULDNT_CONNECT, "SOCKS4 proxy %s sent a malformed reply",
                   proxy_.describe().c_str());
  if (reply[1] != 90)
    return t.failf(ZARNE_COULDNT_CONNECT, "SOCKS4 proxy %s refused %s:%d: %s (code %d)",
                   proxy_.describe().c_str(), host_.c_str(), port_, socks4_reason(reply[1]),
                   reply[1]);
  return ZARNE_OK;
}

ZARNcode SocksFilter::socks5(Transfer& t, Connection& conn, bool remote_names) {
  const bool with_password = proxy_.has_credentials && !proxy_.user.empty();
  // Version, number of methods, then the methods: 5, 1, 0 offers no authentication, while 5, 2, 0,
  // 2 adds user name and password.
  std::vector<unsigned char> greeting = {5, static_cast<unsigned char>(with_password ? 2 : 1), 0};
  if (with_password) greeting.push_back(2);
  ZARNcode rc = conn.send_all(t, reinterpret_cast<const char*>(greeting.data()), greeting.size());
  if (rc != ZARNE_OK) return rc;
  unsigned char choice[2];
  rc = recv_exact(t, conn, choice, sizeof(choice));
  if (rc != ZARNE_OK) return rc;
  if (choice[0] != 5)
    return t.failf(ZARNE_COULDNT_CONNECT, "%s does not speak SOCKS5", proxy_.describe().c_str());
  // The proxy picks the method. If it picks 0, the credentials are not sent even when they are
  // set; if it picks 2 without having been offered it, the next branch rejects that.
  if (choice[1] == 2 && with_password) {
    // Each length travels in a single byte, so 256 would wrap to 0 and garble the message.
    if (proxy_.user.size() > 255 || proxy_.password.size() > 255)
      return t.failf(ZARNE_COULDNT_CONNECT, "SOCKS5 user name or password longer than 255 bytes");
    std::vector<unsigned char> auth = {1, static_cast<unsigned char>(proxy_.user.size())};
    auth.insert(auth.end(), proxy_.user.begin(), proxy_.user.end());
    auth.push_back(static_cast<unsigned char>(proxy_.password.size()));
    auth.insert(auth.end(), proxy_.password.begin(), proxy_.password.end());
    rc = conn.send_all(t, reinterpret_cast<const char*>(auth.data()), auth.size());
    if (rc != ZARNE_OK) return rc;
    unsigned char status[2];
    rc = recv_exact(t, conn, status, sizeof(status));
    if (rc != ZARNE_OK) return rc;
    if (status[1] != 0)
      return t.failf(ZARNE_LOGIN_DENIED, "SOCKS5 proxy %s rejected the user name and password",
                     proxy_.describe().c_str());
  } else if (choice[1] != 0) {
    return t.failf(ZARNE_COULDNT_CONNECT, "SOCKS5 proxy %s accepts none of the offered methods%s",
                   proxy_.describe().c_str(), with_password ? "" : " (it may want a password)");
  }

  // Version 5, command 1 (connect) and a reserved zero; the address type, address and port follow.
  std::vector<unsigned char> request = {5, 1, 0};
  if (remote_names) {
    if (host_.size() > 255)
      return t.failf(ZARNE_COULDNT_CONNECT, "host name too long for SOCKS5: %s", host_.c_str());
    // Type 3 is a name with a one-byte length in front and no terminator, which is why longer
    // names are refused above.
    request.push_back(3);
    request.push_back(static_cast<unsigned char>(host_.size()));
    request.insert(request.end(), host_.begin(), host_.end());
  } else {
    Address target;
    rc = local_address_for(t, host_, port_, false, target);
    if (rc != ZARNE_OK) return rc;
    // Either family will do for SOCKS5: type 1 carries 4 address bytes, type 4 carries 16.
    if (target.family() == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(target.sa());
      const auto* ip = reinterpret_cast<const unsigned char*>(&v4->sin_addr);
      request.push_back(1);
      request.insert(request.end(), ip, ip + 4);
    } else {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(target.sa());
      const auto* ip = reinterpret_cast<const unsigned char*>(&v6->sin6_addr);
      request.push_back(4);
      request.insert(request.end(), ip, ip + 16);
    }
  }
  request.push_back(static_cast<unsigned char>(port_ >> 8));
  request.push_back(static_cast<unsigned char>(port_ & 0xff));
  t.infof("SOCKS5 connect to %s:%d (%s resolution)", host_.c_str(), port_,
          remote_names ? "remote" : "local");
  rc = conn.send_all(t, reinterpret_cast<const char*>(request.data()), request.size());
  if (rc != ZARNE_OK) return rc;

  // The reply's length depends on its address type, so the fixed four bytes are read first:
  // version, result, reserved and type.
  unsigned char head[4];
  rc = recv_exact(t, conn, head, sizeof(head));
  if (rc != ZARNE_OK) return rc;
  if (head[0] != 5)
    return t.failf(ZARNE_COULDNT_CONNECT, "SOCKS5 proxy %s sent a malformed reply",
                   proxy_.describe().c_str());
  if (head[1] != 0)
    return t.failf(ZARNE_COULDNT_CONNECT, "SOCKS5 proxy %s could not reach %s:%d: %s (code %d)",
                   proxy_.describe().c_str(), host_.c_str(), port_, socks5_reason(head[1]), head[1]);
  // Skip the bound address the proxy reports.
  size_t address_length = 0;
  if (head[3] == 1) {
    address_length = 4;
  } else if (head[3] == 4) {
    address_length = 16;
  } else if (head[3] == 3) {
    // For a name, the next byte gives its length, from 0 to 255.
    unsigned char length = 0;
    rc = recv_exact(t, conn, &length, 1);
    if (rc != ZARNE_OK) return rc;
    address_length = length;
  } else {
    return t.failf(ZARNE_COULDNT_CONNECT, "SOCKS5 proxy %s sent an unknown address type %d",
                   proxy_.describe().c_str(), head[3]);
  }
  // The 2 extra bytes are the port, so an IPv4 reply has 6 bytes left. The longest case, 255 + 2 =
  // 257, fits the buffer. Without this read, these bytes would reach the caller as data from the
  // destination.
  unsigned char bound[258];
  return recv_exact(t, conn, bound, address_length + 2);
}

IoResult SocksFilter::send(Transfer& t, const char* data, size_t length) {
  return lower_->send(t, data, length);
}

IoResult SocksFilter::recv(Transfer& t, char* buffer, size_t capacity) {
  return lower_->recv(t, buffer, capacity);
}

// The null check lets this be called before connect(), when it reports nothing pending.
bool SocksFilter::data_pending() const { return lower_ && lower_->data_pending(); }

}  // namespace zarn::net
