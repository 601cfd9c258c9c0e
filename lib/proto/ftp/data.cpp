// Data connections: passive (EPSV, then PASV) where the client connects,
// active (EPRT, then PORT) where the server connects back, TLS on top when
// the data is protected.
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

#include "core/deadline.h"
#include "core/transfer.h"
#include "net/resolver.h"
#include "proto/ftp/active_spec.h"
#include "proto/ftp/dialogue.h"
#include "proto/ftp/wire.h"

namespace zarn::ftp {

namespace {

// How long the server gets to connect back when no connect time-out is set.
constexpr long kDefaultAcceptTimeoutMs = 60000;

// The address of interface `name` in `family`, if there is such an
// interface with such an address.
bool interface_address(const std::string& name, int family, std::string& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || name != i->ifa_name || i->ifa_addr->sa_family != family) continue;
    net::Address a;
    a.length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(&a.storage, i->ifa_addr, a.length);
    out = a.ip();
    found = true;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

ZARNcode Dialogue::prepare_data(const std::string& command) {
  if (t_.opts.ftpport) return open_active();
  if (t_.opts.ftp_use_pret) {
    if (ZARNcode rc = send_pret(command)) return rc;
  }
  return open_passive();
}

ZARNcode Dialogue::send_pret(const std::string& command) {
  Reply reply;
  const std::string text = "PRET " + command;
  if (ZARNcode rc = this->command(text, reply)) return rc;
  if (reply.kind() != 2) return refused(ZARNE_FTP_PRET_FAILED, text, reply);
  return ZARNE_OK;
}

// ---- passive -------------------------------------------------------------------

ZARNcode Dialogue::open_passive() {
  bool done = false;
  if (t_.opts.ftp_use_epsv && !session_->epsv_refused) {
    if (ZARNcode rc = try_epsv(done)) return rc;
  }
  if (done) return ZARNE_OK;
  return try_pasv();
}

ZARNcode Dialogue::try_epsv(bool& done) {
  Reply reply;
  if (ZARNcode rc = command("EPSV", reply)) return rc;
  if (reply.code != 229) {
    t_.infof("EPSV was refused; trying PASV");
    session_->epsv_refused = true;
    return ZARNE_OK;
  }
  auto port = parse_epsv_reply(reply.last_text());
  if (!port) return refused(ZARNE_FTP_WEIRD_PASV_REPLY, "EPSV", reply);
  done = true;
  return connect_data(server_address(), *port);
}

ZARNcode Dialogue::try_pasv() {
  if (lease_->remote().family() == AF_INET6) {
    return t_.failf(ZARNE_FTP_WEIRD_PASV_REPLY,
                    "PASV cannot name an IPv6 server and EPSV is not in use");
  }
  Reply reply;
  if (ZARNcode rc = command("PASV", reply)) return rc;
  if (reply.code != 227) return refused(ZARNE_FTP_WEIRD_PASV_REPLY, "PASV", reply);
  auto target = parse_pasv_reply(reply.last_text());
  if (!target) return refused(ZARNE_FTP_WEIRD_227_FORMAT, "PASV", reply);
  // The data connection goes to the control connection's peer: a reply
  // naming any other address is either a NAT mistake or an attempt to make
  // this client connect somewhere else.
  const std::string peer = server_address();
  if (t_.opts.ftp_skip_pasv_ip) {
    t_.infof("Ignoring the address in the PASV reply; using %s", peer.c_str());
  } else if (target->address != peer) {
    t_.infof("The PASV reply names %s, not the server's address %s; connecting to %s instead",
             target->address.c_str(), peer.c_str(), peer.c_str());
  }
  return connect_data(peer, target->port);
}

std::string Dialogue::server_address() const {
  // Through a proxy the control connection's peer is the proxy: the data
  // connection goes to the server by the name the URL gave.
  return route_.direct() ? lease_.conn().remote_ip() : endpoint_.host;
}

ZARNcode Dialogue::connect_data(const std::string& address, int port) {
  t_.infof("Connecting to %s port %d for the data", address.c_str(), port);
  if (ZARNcode rc = net::open_secondary(t_, lease_, address, port, data_)) return rc;
  return ZARNE_OK;
}

// ---- active ----------------------------------------------------------------------

ZARNcode Dialogue::open_active() {
  auto spec = parse_active_spec(*t_.opts.ftpport);
  if (!spec) {
    return t_.failf(ZARNE_FTP_PORT_FAILED, "The active-mode address \"%s\" is malformed",
                    t_.opts.ftpport->c_str());
  }
  std::string address;
  if (ZARNcode rc = listen_address(*spec, address)) return rc;
  net::Address local;
  if (!net::parse_ip(address, 0, local)) {
    return t_.failf(ZARNE_FTP_PORT_FAILED, "Cannot listen on \"%s\": not an address", address.c_str());
  }
  if (ZARNcode rc = net::Listener::open(t_, local, spec->port_low, spec->port_high, listener_)) return rc;
  return announce_active();
}

ZARNcode Dialogue::listen_address(const ActiveSpec& spec, std::string& address) {
  const int family = lease_->local().family();
  net::Address literal;
  if (spec.where.empty()) {
    address = lease_->local_ip();
  } else if (net::parse_ip(spec.where, 0, literal)) {
    address = literal.ip();
  } else if (interface_address(spec.where, family, address)) {
    t_.infof("Listening on interface %s (%s)", spec.where.c_str(), address.c_str());
  } else {
    net::AddressList found;
    // The port is a placeholder: only the address is wanted.
    if (ZARNcode rc = net::resolve_host(t_, spec.where, 1, Deadline::after_ms(t_.connect_budget_ms()), found))
      return rc == ZARNE_OPERATION_TIMEDOUT ? rc : ZARNE_FTP_PORT_FAILED;
    address.clear();
    for (const net::Address& a : found) {
      if (a.family() == family) {
        address = a.ip();
        break;
      }
    }
    if (address.empty()) {
      return t_.failf(ZARNE_FTP_PORT_FAILED, "%s has no address of the control connection's kind",
                      spec.where.c_str());
    }
  }
  return ZARNE_OK;
}

ZARNcode Dialogue::announce_active() {
  const net::Address& bound = listener_->local();
  const bool ipv6 = bound.family() == AF_INET6;
  Reply reply;
  if (t_.opts.ftp_use_eprt && !session_->eprt_refused) {
    const std::string eprt = "EPRT " + eprt_argument(bound.ip(), ipv6, bound.port());
    if (ZARNcode rc = command(eprt, reply)) return rc;
    if (reply.kind() == 2) return ZARNE_OK;
    t_.infof("EPRT was refused; trying PORT");
    session_->eprt_refused = true;
  }
  if (ipv6) return t_.failf(ZARNE_FTP_PORT_FAILED, "PORT cannot name an IPv6 address and EPRT is not in use");
  const std::string port = "PORT " + port_argument(bound.ip(), bound.port());
  if (ZARNcode rc = command(port, reply)) return rc;
  if (reply.kind() != 2) return refused(ZARNE_FTP_PORT_FAILED, port, reply);
  return ZARNE_OK;
}

// ---- the connection the transfer command opens --------------------------------------

ZARNcode Dialogue::accept_data() {
  if (!listener_) return ZARNE_OK;
  const long timeout = t_.opts.connecttimeout_ms > 0 ? t_.opts.connecttimeout_ms : kDefaultAcceptTimeoutMs;
  std::unique_ptr<net::Connection> accepted;
  bool timed_out = false;
  ZARNcode rc = listener_->accept(t_, timeout, endpoint_.host, accepted, timed_out);
  listener_.reset();
  if (rc) {
    reusable_ = false;
    return rc;
  }
  if (timed_out) {
    reusable_ = false;
    return t_.failf(ZARNE_FTP_ACCEPT_TIMEOUT, "The server did not connect back within %ld ms", timeout);
  }
  // Only the server may connect back; anyone else is turned away.
  if (accepted->remote_ip() != lease_->remote_ip()) {
    reusable_ = false;
    return t_.failf(ZARNE_FTP_ACCEPT_FAILED, "A data connection came from %s, not from the server %s",
                    accepted->remote_ip().c_str(), lease_->remote_ip().c_str());
  }
  t_.infof("The server connected back from %s port %d", accepted->remote_ip().c_str(),
           accepted->remote().port());
  data_ = std::move(accepted);
  return ZARNE_OK;
}

ZARNcode Dialogue::secure_data() {
  if (!session_->data_protected) return ZARNE_OK;
  net::TlsTarget target = net::tls_target_for(endpoint_);
  // Servers may insist that the data connection resumes the control
  // connection's TLS session: it proves both come from the same client.
  if (session_->last_data_tls) {
    target.session_from = session_->last_data_tls.get();
  } else if (tls_control_) {
    target.session_from = &lease_->top();
  }
  if (ZARNcode rc = net::start_tls(t_, *data_, target)) {
    reusable_ = false;
    return rc;
  }
  return ZARNE_OK;
}

// After an upload: our close_notify goes out, then whatever the server
// still sends (its close_notify, new session tickets) is read until it
// closes, so the session is current for the next data connection.
void Dialogue::drain_data() {
  if (!data_ || !session_->data_protected) return;
  data_->top().shutdown();
  char discard[512];
  size_t got = 0;
  bool ready = false;
  while (data_->wait_readable(t_, 2000, ready) == ZARNE_OK && ready &&
         data_->recv_some(t_, discard, sizeof(discard), got) == ZARNE_OK && got > 0) {
  }
}

void Dialogue::close_data() {
  listener_.reset();
  if (!data_) return;
  data_->top().shutdown();
  if (session_ && session_->data_protected) session_->last_data_tls = data_->pop_filter();
  data_.reset();
}

}  // namespace zarn::ftp
