/*
 * Opens TCP connections and binds their local end. open_tcp resolves the host, plans the local
 * binding, then lets race() run overlapping non-blocking connects over the addresses, with
 * families alternating. The first socket found connected becomes the Connection, and the others
 * are closed. One deadline spans the lookups and the connects. bind_local_end applies the same
 * binding plan to a socket its caller already has.
 */
#include "net/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/transfer.h"
#include "net/resolver.h"

namespace zarn::net {

// The first address's family leads and the order within each family is kept: two IPv6 addresses
// followed by one IPv4 come out as IPv6, IPv4, IPv6. When one family runs out, the rest of the
// other follows.
AddressList interleave_families(const AddressList& addresses) {
  if (addresses.empty()) return {};
  int first = addresses.front().family();
  AddressList a, b, out;
  for (const Address& x : addresses) (x.family() == first ? a : b).push_back(x);
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    if (i < a.size()) out.push_back(a[i]);
    if (i < b.size()) out.push_back(b[i]);
  }
  return out;
}

namespace {

// Sole owner of a descriptor, closed on destruction; a negative value means none. It can be moved
// but not copied, so no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a move onto itself would close the descriptor and then keep its number.
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Where the local end should be bound, worked out once per connect.
struct LocalBinding {
  bool wanted = false;
  std::string label;       // the interface option as given, for messages
  std::string device;      // interface name for SO_BINDTODEVICE-free binding
  // Stays empty when only a local port was asked for; bind_local then uses the wildcard address.
  AddressList addresses;   // candidate local addresses (port 0)
};

// The result says whether the name exists, not whether an address was found. True with an empty
// list lets plan_binding tell an interface without a usable address from an unknown name.
bool interface_addresses(const std::string& name, AddressList& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || name != i->ifa_name) continue;
    // Set before the address is looked at, because an interface can have entries with no address
    // or with one of another family.
    found = true;
    if (!i->ifa_addr) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    Address a;
    a.length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&a.storage, i->ifa_addr, a.length);
    a.set_port(0);
    out.push_back(a);
  }
  freeifaddrs(list);
  return found;
}

// "if!name" names an interface, "host!name" a host or address; a plain
// value is tried as an interface, then an address, then a host name.
ZARNcode plan_binding(Transfer& t, const Deadline& deadline, LocalBinding& binding) {
  const auto& option = t.opts.interface;
  bool port_wanted = t.opts.localport > 0;
  if (!option && !port_wanted) return ZARNE_OK;
  binding.wanted = true;
  if (!option) return ZARNE_OK;
  std::string value = *option;
  binding.label = value;
  // The prefix is cut off before the lookup, so "if!eth0" looks for "eth0", while label keeps the
  // full text for messages.
  bool only_if = value.rfind("if!", 0) == 0;
  bool only_host = value.rfind("host!", 0) == 0;
  if (only_if) value = value.substr(3);
  if (only_host) value = value.substr(5);
  if (!only_host && interface_addresses(value, binding.addresses)) {
    if (binding.addresses.empty())
      return t.failf(ZARNE_INTERFACE_FAILED, "Interface '%s' has no usable address",
                     value.c_str());
    return ZARNE_OK;
  }
  if (only_if)
    return t.failf(ZARNE_INTERFACE_FAILED, "No interface named '%s'", value.c_str());
  Address literal;
  if (parse_ip(value, 0, literal)) {
    binding.addresses.push_back(literal);
    return ZARNE_OK;
  }
  // A lookup failure is reported as an interface failure, so the caller does not take it for a
  // problem with the remote host.
  if (resolve_host(t, value, 0, deadline, binding.addresses) != ZARNE_OK)
    return t.failf(ZARNE_INTERFACE_FAILED, "Couldn't bind to '%s': no such interface or host",
                   value.c_str());
  return ZARNE_OK;
}

// Binds to the first candidate of the socket's own family, since a socket cannot be bound to an
// address of another one.
ZARNcode bind_local(Transfer& t, int fd, int family, const LocalBinding& binding) {
  Address local;
  bool have_address = false;
  for (const Address& a : binding.addresses)
    if (a.family() == family) {
      local = a;
      have_address = true;
      break;
    }
  if (!binding.addresses.empty() && !have_address)
    return t.failf(ZARNE_INTERFACE_FAILED, "Couldn't bind to '%s': it has no %s address",
                   binding.label.c_str(), family == AF_INET ? "IPv4" : "IPv6");
  if (!have_address) {
    parse_ip(family == AF_INET ? "0.0.0.0" : "::", 0, local);
  }
  long first = t.opts.localport;
  // With localport 5000 and a range of 3, ports 5000, 5001 and 5002 are tried in turn. Without a
  // local port there is one try with port 0, which lets the system choose.
  long count = first > 0 ? std::max(1L, t.opts.localportrange) : 1;
  int last_error = 0;
  for (long i = 0; i < count; ++i) {
    long port = first > 0 ? first + i : 0;
    // set_port narrows to 16 bits, so a larger number would wrap round to an unrelated port.
    if (port > 65535) break;
    local.set_port(static_cast<int>(port));
    if (::bind(fd, local.sa(), local.length) == 0) return ZARNE_OK;
    last_error = errno;
    // Only a port that is taken or not permitted makes the next one worth trying; other errors end
    // the search.
    if (last_error != EADDRINUSE && last_error != EACCES) break;
  }
  if (first > 0)
    return t.failf(ZARNE_INTERFACE_FAILED, "Couldn't bind to local port %ld (range %ld) at %s: %s",
                   first, count, local.ip().c_str(), std::strerror(last_error));
  return t.failf(ZARNE_INTERFACE_FAILED, "Couldn't bind to '%s' (%s): %s", binding.label.c_str(),
                 local.ip().c_str(), std::strerror(last_error));
}

// The results of setsockopt are not looked at: a refused option does not stop the connect.
void apply_socket_options(Transfer& t, int fd) {
  int on = 1;
  if (t.opts.tcp_nodelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (t.opts.tcp_keepalive) {
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    int idle = static_cast<int>(std::max(1L, t.opts.tcp_keepidle));
    int interval = static_cast<int>(std::max(1L, t.opts.tcp_keepintvl));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  }
}

// Owns its socket, so erasing an attempt from the pending list also closes it.
struct Attempt {
  Fd fd;
  Address address;
};

// Starts a non-blocking connect. A local-binding failure is final (its code
// is returned); a failure of the address itself only sets `error`.
ZARNcode start_attempt(Transfer& t, const Address& address, const LocalBinding& binding,
                       std::vector<Attempt>& pending, int& error) {
  Fd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = errno;
    return ZARNE_OK;
  }
  apply_socket_options(t, fd.get());
  // The bind has to come before connect, which would otherwise pick the local address itself.
  if (binding.wanted)
    if (ZARNcode rc = bind_local(t, fd.get(), address.family(), binding)) return rc;
  t.infof("Trying %s port %d...", address.ip().c_str(), address.port());
  // EINPROGRESS is the normal answer of a non-blocking socket. After any other error fd goes out
  // of scope and closes the socket, and the caller sees that pending did not grow.
  if (::connect(fd.get(), address.sa(), address.length) != 0 && errno != EINPROGRESS) {
    error = errno;
    return ZARNE_OK;
  }
  // A connect that succeeded at once is queued as well; the next poll reports it writable.
  pending.push_back(Attempt{std::move(fd), address});
  return ZARNE_OK;
}

// Needs at least one address in order, as front() is read straight away. Wait errors and
// local-binding failures end the race at once, while a failed address only moves it on to the
// next.
ZARNcode race(Transfer& t, const std::string& host, const AddressList& order,
              const LocalBinding& binding, const Deadline& deadline, Attempt& winner) {
  std::vector<Attempt> pending;
  size_t next = 0;
  int last_error = ECONNREFUSED;
  Address last_address = order.front();
  auto launch = [&]() -> ZARNcode {
    while (next < order.size()) {
      last_address = order[next];
      // A grown list means an attempt is under way. Addresses that fail immediately are passed
      // over in the same call, so they cost no head start.
      size_t before = pending.size();
      if (ZARNcode rc = start_attempt(t, order[next++], binding, pending, last_error)) return rc;
      if (pending.size() > before) break;  // one attempt in flight; give it its head start
    }
    return ZARNE_OK;
  };
  if (ZARNcode rc = launch()) return rc;
  Deadline head_start = Deadline::after_ms(kAttemptHeadStartMs);
  while (!pending.empty()) {
    if (deadline.expired())
      return t.failf(ZARNE_OPERATION_TIMEDOUT,
                     "Connection to %s port %d timed out after %ld milliseconds", host.c_str(),
                     order.front().port(), deadline.elapsed_ms());
    int timeout = deadline.cap(INT32_MAX);
    // The head start shortens the wait only while another address is left to launch; after that it
    // would just wake the loop for nothing.
    if (next < order.size()) timeout = head_start.cap(timeout);
    std::vector<pollfd> fds;
    for (const Attempt& a : pending) fds.push_back(pollfd{a.fd.get(), POLLOUT, 0});
    int ready = 0;
    if (ZARNcode rc = t.wait(fds.data(), fds.size(), timeout, ready)) return rc;
    bool lost_one = false;
    // Goes backwards because fds and pending share their indexes: erasing entry 2 leaves 0 and 1
    // in place, so the entries still to be visited match.
    for (size_t i = fds.size(); i-- > 0;) {
      if (!fds[i].revents) continue;
      int error = 0;
      socklen_t len = sizeof error;
      // Readiness only says that the connect has ended; SO_ERROR says how, with 0 for success.
      getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error == 0) {
        // The winner's socket is moved out, and the attempts left in pending are closed when the
        // vector is destroyed.
        winner = std::move(pending[i]);
        return ZARNE_OK;
      }
      t.infof("Connecting to %s port %d failed: %s", pending[i].address.ip().c_str(),
              pending[i].address.port(), std::strerror(error));
      last_error = error;
      last_address = pending[i].address;
      pending.erase(pending.begin() + static_cast<long>(i));
      lost_one = true;
    }
    // The next address starts as soon as an attempt fails, without waiting for the head start to
    // run out. If launch() gets nothing under way, pending may be empty, and the loop ends in the
    // failure below.
    if ((lost_one || head_start.expired() || pending.empty()) && next < order.size()) {
      if (ZARNcode rc = launch()) return rc;
      head_start = Deadline::after_ms(kAttemptHeadStartMs);
    }
  }
  t.info.os_errno = last_error;
  return t.failf(ZARNE_COULDNT_CONNECT, "Failed to connect to %s (%s) port %d after %ld ms: %s",
                 host.c_str(), last_address.ip().c_str(), last_address.port(),
                 deadline.elapsed_ms(), std::strerror(last_error));
}

}  // namespace

// Leaves the socket untouched when neither an interface nor a local port is set.
ZARNcode bind_local_end(Transfer& t, int fd, int family, const Deadline& deadline) {
  LocalBinding binding;
  if (ZARNcode rc = plan_binding(t, deadline, binding)) return rc;
  if (!binding.wanted) return ZARNE_OK;
  return bind_local(t, fd, family, binding);
}

ZARNcode open_tcp(Transfer& t, const std::string& host, int port,
                  std::unique_ptr<Connection>& out) {
  // Taken before the lookup, so time spent resolving is no longer available for connecting.
  Deadline deadline = Deadline::after_ms(t.connect_budget_ms());
  AddressList addresses;
  if (ZARNcode rc = resolve_host(t, host, port, deadline, addresses)) return rc;
  t.mark_namelookup();
  LocalBinding binding;
  // Planned before any socket exists, so an unusable interface option fails without contacting the
  // host.
  if (ZARNcode rc = plan_binding(t, deadline, binding)) return rc;
  Attempt winner;
  if (ZARNcode rc = race(t, host, interleave_families(addresses), binding, deadline, winner))
    return rc;
  // release() hands the descriptor to the Connection; without it winner would close the socket on
  // return.
  out = std::make_unique<Connection>(winner.fd.release(), winner.address, host);
  t.mark_connect();
  t.info.num_connects++;
  t.infof("Connected to %s (%s) port %d", host.c_str(), winner.address.ip().c_str(),
          winner.address.port());
  return ZARNE_OK;
}

}  // namespace zarn::net
