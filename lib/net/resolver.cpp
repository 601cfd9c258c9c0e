/*
 * Turns a host name and port into a list of addresses, using c-ares for the DNS work. resolve_host
 * tries a literal address first, then the cache, then the resolver, and stores what the resolver
 * found. The cache holds both answers that age and fixed entries from the options, which are
 * applied again before each cache lookup. A query runs to its end inside ask_resolver: run_lookup
 * polls the channel's sockets until on_answer marks the Lookup as done, or cancels it. The channel
 * lives in the handle's own DnsCache and is reused between lookups.
 */
#include "net/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>

#include <cstring>
#include <memory>

#include "core/transfer.h"

namespace zarn::net {

namespace {

// The limit of five characters keeps value at or below 99999, so it cannot overflow before the
// range check. `port` is written only on success.
bool parse_port(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

// Splits "host:port" where host may be "[v6]". Returns the rest after port.
bool split_host_port(const std::string& text, std::string& host, int& port, std::string& rest) {
  size_t host_end;
  size_t colon;
  if (!text.empty() && text[0] == '[') {
    host_end = text.find(']');
    if (host_end == std::string::npos) return false;
    host = text.substr(1, host_end - 1);
    colon = host_end + 1;
    if (colon >= text.size() || text[colon] != ':') return false;
  } else {
    colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
  }
  // Only the next colon ends the port; later ones stay in `rest`, so IPv6 addresses survive.
  // "Example.com:443:::1" gives host "example.com", port 443 and rest "::1".
  size_t port_end = text.find(':', colon + 1);
  std::string port_text = text.substr(colon + 1, port_end == std::string::npos
                                                     ? std::string::npos
                                                     : port_end - colon - 1);
  if (!parse_port(port_text, port)) return false;
  rest = port_end == std::string::npos ? std::string() : text.substr(port_end + 1);
  // DnsCache::key() does not fold case, so an entry made from this host is found only by a lookup
  // that spells the name in lower case.
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return true;
}

// ares_destroy() ends queries still pending by calling their callbacks, so whatever a callback
// points to must still exist when the channel goes.
struct ChannelDeleter {
  void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

// Filled by on_answer and watched by run_lookup. It sits on the stack of ask_resolver, so the
// query must have ended before that function returns.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  AddressList addresses;
};

// Called by c-ares from within ares_getaddrinfo, ares_process_fd or ares_cancel, on the same
// thread. It also runs for failures and cancellation, which is why `done` is set before the status
// is looked at.
void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (status == ARES_SUCCESS && result) {
    for (ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
      // Only IPv4 and IPv6 addresses are copied.
      if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
      Address a;
      std::memcpy(&a.storage, node->ai_addr, node->ai_addrlen);
      a.length = static_cast<socklen_t>(node->ai_addrlen);
      lookup->addresses.push_back(a);
    }
  }
  // The callback owns the result and has to free it; the addresses were copied out above.
  if (result) ares_freeaddrinfo(result);
}

// What a channel was configured from: a channel is reused only for the same.
std::string channel_settings(const Options& o) {
  std::string key;
  // The newline after each part keeps neighbours from running together: servers "a" with interface
  // "b" must not give the same key as servers "ab" with no interface.
  for (const auto* part : {&o.dns_servers, &o.dns_interface, &o.dns_local_ip4, &o.dns_local_ip6})
    key.append(*part ? **part : std::string()).push_back('\n');
  return key;
}

ZARNcode configure_channel(Transfer& t, ares_channel channel) {
  const Options& o = t.opts;
  if (o.dns_servers && !o.dns_servers->empty()) {
    if (ares_set_servers_ports_csv(channel, o.dns_servers->c_str()) != ARES_SUCCESS)
      return t.failf(ZARNE_BAD_FUNCTION_ARGUMENT, "Bad DNS server list '%s'",
                     o.dns_servers->c_str());
  }
  if (o.dns_interface) ares_set_local_dev(channel, o.dns_interface->c_str());
  if (o.dns_local_ip4) {
    in_addr a{};
    if (inet_pton(AF_INET, o.dns_local_ip4->c_str(), &a) != 1)
      return t.failf(ZARNE_BAD_FUNCTION_ARGUMENT, "Bad local IPv4 address for DNS '%s'",
                     o.dns_local_ip4->c_str());
    ares_set_local_ip4(channel, ntohl(a.s_addr));
  }
  if (o.dns_local_ip6) {
    in6_addr a{};
    if (inet_pton(AF_INET6, o.dns_local_ip6->c_str(), &a) != 1)
      return t.failf(ZARNE_BAD_FUNCTION_ARGUMENT, "Bad local IPv6 address for DNS '%s'",
                     o.dns_local_ip6->c_str());
    ares_set_local_ip6(channel, a.s6_addr);
  }
  return ZARNE_OK;
}

// Drives the channel's sockets until the lookup completes, with poll waits
// that never pass the deadline and let the transfer tick.
ZARNcode run_lookup(Transfer& t, ares_channel channel, const Lookup& lookup,
                    const Deadline& deadline, const std::string& host) {
  // Tested before the first wait, because c-ares may call back at once, for instance with an
  // answer from the hosts file. A finished lookup also wins over a deadline that has just passed.
  while (!lookup.done) {
    if (deadline.expired()) {
      // Cancelling calls on_answer right away, while the Lookup it writes to still exists.
      // Returning without it would leave c-ares with a pointer into a dead stack frame.
      ares_cancel(channel);
      return t.failf(ZARNE_OPERATION_TIMEDOUT, "Resolving %s timed out after %ld milliseconds",
                     host.c_str(), deadline.elapsed_ms());
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // The mask tells which slots of socks are in use and for what. Slots without a bit are not
    // filled in, so socks[i] is read only after the mask was checked.
    int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (!events) continue;
      fds[count++] = pollfd{socks[i], events, 0};
    }
    timeval max_wait{1, 0};
    timeval tv{};
    // Gives the time to the next retry of a query, but no more than the one second of max_wait.
    timeval* next = ares_timeout(channel, &max_wait, &tv);
    int timeout_ms = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
    // Less than a millisecond rounds down to 0, which would make the loop spin: 500 microseconds
    // gives 0 and is raised to 1. The deadline then shortens the wait if less time is left.
    timeout_ms = deadline.cap(std::max(timeout_ms, 1));
    int ready = 0;
    if (ZARNcode rc = t.wait(fds, count, timeout_ms, ready)) {
      ares_cancel(channel);
      return rc;
    }
    if (ready > 0) {
      for (nfds_t i = 0; i < count; ++i) {
        // An error or hang-up is passed on as readable, so that c-ares reads the socket, meets the
        // failure and can go on to another attempt.
        ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd
                                                                           : ARES_SOCKET_BAD;
        ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
        if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
      }
    } else {
      // With no socket to serve, this call still lets c-ares handle its timeouts. Without it, a
      // silent name server would not lead to a retry or a final failure.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
  }
  return ZARNE_OK;
}

}  // namespace

// The channel together with the settings it was built from, so that channel_for can tell whether
// it still fits.
struct DnsCache::ChannelHolder {
  Channel channel;
  std::string settings;
};

DnsCache::DnsCache() = default;
DnsCache::~DnsCache() = default;

// Creates the holder on first use; it starts without a channel, which channel_for then makes.
DnsCache::ChannelHolder& DnsCache::channel_holder() {
  if (!channel_) channel_ = std::make_unique<ChannelHolder>();
  return *channel_;
}

namespace {

// The handle's channel, made anew when there is none or the name-server
// options changed.
ZARNcode channel_for(Transfer& t, DnsCache& cache, ares_channel& out) {
  DnsCache::ChannelHolder& holder = cache.channel_holder();
  std::string settings = channel_settings(t.opts);
  if (!holder.channel || holder.settings != settings) {
    // The old channel goes first. If a step below fails, the holder has no channel, and the next
    // call builds one whatever `settings` still says.
    holder.channel.reset();
    ares_channel raw = nullptr;
    ares_options options{};
    char lookups[] = "fb";  // the hosts file first, then DNS
    options.lookups = lookups;
    // Only fields named in the mask are taken from `options`; the others keep the c-ares defaults.
    if (int rc = ares_init_options(&raw, &options, ARES_OPT_LOOKUPS); rc != ARES_SUCCESS)
      return t.failf(ZARNE_COULDNT_RESOLVE_HOST, "Could not start the resolver: %s",
                     ares_strerror(rc));
    // Owned from here on, so a bad option in configure_channel destroys the channel instead of
    // leaking it. It reaches the holder only when fully configured.
    Channel channel(raw);
    if (ZARNcode rc = configure_channel(t, channel.get())) return rc;
    holder.channel = std::move(channel);
    holder.settings = std::move(settings);
  }
  // Borrowed: the holder keeps ownership, and the pointer is good until a call with other settings
  // replaces the channel.
  out = holder.channel.get();
  return ZARNE_OK;
}

ZARNcode ask_resolver(Transfer& t, DnsCache& cache, const std::string& host, int port,
                      const Deadline& deadline, AddressList& out) {
  ares_channel channel = nullptr;
  if (ZARNcode rc = channel_for(t, cache, channel)) return rc;
  // Every path out of run_lookup has answered or cancelled the query, so
  // the callback never outlives `lookup`.
  Lookup lookup;

  ares_addrinfo_hints hints{};
  hints.ai_family = t.opts.ipresolve == ZARN_IPRESOLVE_V4   ? AF_INET
                    : t.opts.ipresolve == ZARN_IPRESOLVE_V6 ? AF_INET6
                                                            : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  std::string service = std::to_string(port);
  // The return value is void; the outcome arrives in `lookup` through on_answer, possibly before
  // this call returns.
  ares_getaddrinfo(channel, host.c_str(), service.c_str(), &hints, on_answer, &lookup);
  if (ZARNcode rc = run_lookup(t, channel, lookup, deadline, host)) return rc;
  // Success with an empty list is a failure as well, since a caller needs at least one address to
  // connect to.
  if (lookup.status != ARES_SUCCESS || lookup.addresses.empty())
    return t.failf(ZARNE_COULDNT_RESOLVE_HOST, "Could not resolve host: %s (%s)", host.c_str(),
                   lookup.status == ARES_SUCCESS ? "no address of the wanted family"
                                                 : ares_strerror(lookup.status));
  out = std::move(lookup.addresses);
  for (auto& a : out) a.set_port(port);
  return ZARNE_OK;
}

}  // namespace

// The port is part of the key because the stored addresses carry it: "example.com:80" and
// "example.com:443" are separate entries.
std::string DnsCache::key(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

// Entries are applied in order, so a later one for the same host and port wins. A bad entry stops
// the work with `error` set, but the entries before it stay applied.
bool DnsCache::apply_fixed_entries(const std::vector<std::string>& entries, std::string& error) {
  for (const std::string& entry : entries) {
    std::string host, rest;
    int port = 0;
    bool remove = !entry.empty() && entry[0] == '-';
    std::string body = entry.substr(remove || (!entry.empty() && entry[0] == '+') ? 1 : 0);
    if (!split_host_port(body, host, port, rest)) {
      error = "Bad resolve entry '" + entry + "'";
      return false;
    }
    // A removal needs only host and port, as in "-example.com:443"; anything after them is
    // ignored.
    if (remove) {
      entries_.erase(key(host, port));
      continue;
    }
    AddressList addresses;
    size_t start = 0;
    // The comparison includes the end, so an empty list or a trailing comma still yields an empty
    // piece for parse_ip to judge instead of being skipped silently.
    while (start <= rest.size()) {
      size_t comma = rest.find(',', start);
      std::string one = rest.substr(start, comma == std::string::npos ? std::string::npos
                                                                      : comma - start);
      Address a;
      if (!parse_ip(one, port, a)) {
        error = "Bad address '" + one + "' in resolve entry '" + entry + "'";
        return false;
      }
      addresses.push_back(a);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // The last field marks the entry permanent, so find() does not let it age.
    entries_[key(host, port)] = Entry{addresses, std::chrono::steady_clock::now(), true};
  }
  return true;
}

// A negative max_age_seconds means answers do not expire. With 60, an answer stored 61 seconds ago
// is erased and reported as missing. The pointer returned refers into the map, so it must not be
// used after the entry is erased or while others may change the cache.
const DnsCache::Entry* DnsCache::find(const std::string& host, int port, long max_age_seconds) {
  auto it = entries_.find(key(host, port));
  if (it == entries_.end()) return nullptr;
  const Entry& e = it->second;
  if (!e.permanent && max_age_seconds >= 0 &&
      std::chrono::steady_clock::now() - e.stored > std::chrono::seconds(max_age_seconds)) {
    entries_.erase(it);
    return nullptr;
  }
  return &e;
}

void DnsCache::store(const std::string& host, int port, const AddressList& addresses) {
  entries_[key(host, port)] = Entry{addresses, std::chrono::steady_clock::now(), false};
}

// Keeps the order of the input; an ipresolve value other than V4 or V6 lets both families through.
AddressList filter_family(const AddressList& in, long ipresolve) {
  AddressList out;
  for (const Address& a : in) {
    if (ipresolve == ZARN_IPRESOLVE_V4 && a.family() != AF_INET) continue;
    if (ipresolve == ZARN_IPRESOLVE_V6 && a.family() != AF_INET6) continue;
    out.push_back(a);
  }
  return out;
}

namespace {

// Applies the fixed entries and looks in the cache (the share's, if the
// handle shares DNS answers). False when a fixed entry cannot be read.
bool look_up_cached(Transfer& t, const std::string& host, int port, AddressList& out,
                    bool& found, std::string& error) {
  // Stays alive to the end of the function, so the entry that find() points to is copied while
  // access to the cache is still held.
  CacheAccess access = t.shared_caches(ShareKind::dns);
  DnsCache& cache = access.get<DnsCache>();
  if (!cache.apply_fixed_entries(t.opts.resolve, error)) return false;
  long max_age = t.opts.dns_cache_timeout;
  if (max_age == 0) return true;
  if (const DnsCache::Entry* hit = cache.find(host, port, max_age)) {
    out = filter_family(hit->addresses, t.opts.ipresolve);
    // A hit that the family filter empties counts as a miss: if only IPv4 addresses are cached and
    // IPv6 is wanted, the resolver is asked.
    found = !out.empty();
  }
  return true;
}

}  // namespace

ZARNcode resolve_host(Transfer& t, const std::string& host, int port, const Deadline& deadline,
                      AddressList& out) {
  out.clear();
  Address literal;
  // A literal address needs neither cache nor resolver, but the family choice still applies: "::1"
  // with only IPv4 allowed is an error.
  if (parse_ip(host, port, literal)) {
    out = filter_family({literal}, t.opts.ipresolve);
    if (out.empty())
      return t.failf(ZARNE_COULDNT_RESOLVE_HOST,
                     "Could not resolve host: %s (address family not allowed)", host.c_str());
    return ZARNE_OK;
  }
  long max_age = t.opts.dns_cache_timeout;
  bool found = false;
  std::string error;
  if (!look_up_cached(t, host, port, out, found, error))
    return t.failf(ZARNE_BAD_FUNCTION_ARGUMENT, "%s", error.c_str());
  if (found) {
    t.infof("Host %s:%d found in the DNS cache", host.c_str(), port);
    return ZARNE_OK;
  }
  // The resolver channel is the handle's own even when the answers are
  // shared: a lookup waits, and no lock is held across a wait.
  if (ZARNcode rc = ask_resolver(t, t.caches.get<DnsCache>(), host, port, deadline, out))
    return rc;
  // Access to the shared cache is taken afresh, now that the waiting is over, and lasts just for
  // this statement. A timeout of 0 turns caching off, so nothing is stored.
  if (max_age != 0) t.shared_caches(ShareKind::dns).get<DnsCache>().store(host, port, out);
  return ZARNE_OK;
}

}  // namespace zarn::net
