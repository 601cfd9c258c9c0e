// Host name resolution: numeric addresses, the caller's fixed entries
// (ZARNOPT_RESOLVE), the handle's DNS cache, then c-ares (which reads
// /etc/hosts before asking name servers).
#pragma once

#include <zarn/zarn.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "core/caches.h"
#include "net/address.h"
#include "core/deadline.h"

namespace zarn {
class Transfer;
struct Options;
}

namespace zarn::net {

// Answers kept on the handle between performs, keyed by "host:port".
class DnsCache : public CacheSlot {
 public:
  struct Entry {
    AddressList addresses;
    std::chrono::steady_clock::time_point stored;
    bool permanent = false;  // put there by ZARNOPT_RESOLVE
  };
  // Applies "host:port:addr[,addr...]" and "-host:port" entries.
  // Returns false with `error` set for an entry that cannot be read.
  bool apply_fixed_entries(const std::vector<std::string>& entries, std::string& error);
  const Entry* find(const std::string& host, int port, long max_age_seconds);
  void store(const std::string& host, int port, const AddressList& addresses);

  // The resolver channel kept for the next lookup that misses the cache, as
  // long as the name-server options it was made under stay the same.
  struct ChannelHolder;
  ChannelHolder& channel_holder();

  DnsCache();
  ~DnsCache() override;

 private:
  std::unique_ptr<ChannelHolder> channel_;
  static std::string key(const std::string& host, int port);
  std::map<std::string, Entry> entries_;
};

// Resolves `host` for `port`, honouring ZARNOPT_IPRESOLVE, the cache and the
// name-server options. Fails with ZARNE_COULDNT_RESOLVE_HOST (or 28 when the
// deadline passes) and a message naming the host.
ZARNcode resolve_host(Transfer& t, const std::string& host, int port, const Deadline& deadline,
                      AddressList& out);

// Keeps only the addresses ZARNOPT_IPRESOLVE allows.
AddressList filter_family(const AddressList& in, long ipresolve);

}  // namespace zarn::net
