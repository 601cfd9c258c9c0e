/*
 * Keeps a map from host name to expiry and subdomain flag, and uses it to turn http URLs into
 * https ones. take_sts_header feeds response values through parse_sts into the map, and apply_hsts
 * looks hosts up before a request. Both reach the map through hsts_cache, which reads the
 * configured file the first time its name is seen. Closing the handle writes the unexpired entries
 * back. Names are normalised the same way on every path in and on lookup, so keys match whatever
 * the spelling.
 */
#include "proto/http/hsts.h"

#include <cstdio>
#include <ctime>

#include "core/transfer.h"
#include "net/address.h"
#include "util/read_file.h"
#include "util/strings.h"
#include "util/url.h"
#include "util/write_file.h"

namespace zarn::http {

namespace {

constexpr size_t kMaxFileSize = 16 * 1024 * 1024;
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr char kFileHeader[] =
    "# HSTS cache written by libzarn. Lines are: host, expiry (UTC), and\n"
    "# includeSubDomains when the policy covers the host's subdomains.\n";


// Host names compare in lower case; a trailing dot names the same host.
std::string normalised_host(std::string_view host) {
  // Only one dot is dropped: "Example.COM." becomes "example.com", while "a.." becomes "a." and is
  // then turned down by usable_key.
  std::string out = ascii_lower(host);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// A name a policy can be kept under: not empty, no dot at either end.
bool usable_key(const std::string& key) {
  return !key.empty() && key.front() != '.' && key.back() != '.';
}

// RFC 6797 section 8.1.1: IP literals never get a policy.
bool is_ip_literal(std::string_view host) {
  net::Address address;
  return net::parse_ip(host, 0, address);
}

// The latest expiry the file's date form can hold: a policy for longer
// still lasts beyond any date a run will see, and survives being saved.
constexpr int64_t kLastExpiry = 253402300799;  // 9999-12-31T23:59:59Z

std::string format_expiry(int64_t when) {
  time_t seconds = static_cast<time_t>(when);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  // The four-digit year fits what parse_expiry reads back, which holds as long as expiries stay at
  // or below kLastExpiry.
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::optional<int64_t> parse_expiry(const std::string& text) {
  tm parts{};
  char end = 0;
  int used = 0;
  // %n is not counted in the result, so 7 means six numbers and the closing letter. Comparing used
  // with the size rejects text after the "Z".
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &parts.tm_year, &parts.tm_mon,
             &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &end, &used) != 7 ||
      end != 'Z' || static_cast<size_t>(used) != text.size())
    return std::nullopt;
  // tm counts years from 1900 and months from 0. timegm then reads the fields as UTC, whatever the
  // local time zone.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&parts));
}

HstsCache* hsts_cache(Transfer& t) {
  // No file option and no existing cache means HSTS is off for this transfer. An option set to an
  // empty name turns on a cache that lives in memory only.
  if (!t.opts.hsts_file && !t.caches.find<HstsCache>()) return nullptr;
  auto& cache = t.caches.get<HstsCache>();
  const OptText& file = t.opts.hsts_file;
  if (file && !file->empty() && !cache.loaded_files.count(*file)) {
    // Marked before reading, so a file that cannot be read is tried and reported once, not on each
    // transfer. A missing file is not reported.
    cache.loaded_files.insert(*file);
    std::string text;
    ReadStatus status = read_whole_file(*file, kMaxFileSize, text);
    if (status == ReadStatus::ok)
      cache.load_text(text, hsts_now());
    else if (status != ReadStatus::missing)
      t.infof("HSTS cache %s not read", file->c_str());
  }
  return &cache;
}

}  // namespace

int64_t hsts_now() { return static_cast<int64_t>(time(nullptr)); }

std::optional<StsDirectives> parse_sts(std::string_view value) {
  StsDirectives result;
  bool has_max_age = false;
  std::set<std::string> seen;
  while (!value.empty()) {
    size_t semicolon = value.find(';');
    std::string_view directive = trim_blanks(value.substr(0, semicolon));
    value = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
    if (directive.empty()) continue;
    size_t equals = directive.find('=');
    std::string name = ascii_lower(trim_blanks(directive.substr(0, equals)));
    std::string_view argument =
        equals == std::string_view::npos ? std::string_view() : trim_blanks(directive.substr(equals + 1));
    // Names are recorded before they are recognised, so a repeated unknown directive voids the
    // value too.
    if (!seen.insert(name).second) return std::nullopt;  // section 6.1 rule 2
    if (name == "max-age") {
      if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"')
        argument = argument.substr(1, argument.size() - 2);
      // Eighteen digits always fit in int64_t, whose maximum has nineteen, so stoll cannot
      // overflow.
      if (argument.empty() || argument.size() > 18 ||
          argument.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      result.max_age = std::stoll(std::string(argument));
      has_max_age = true;
    } else if (name == "includesubdomains") {
      if (equals != std::string_view::npos) return std::nullopt;
      result.include_subdomains = true;
    }
    // Other directives are for extensions this cache does not know.
  }
  if (!has_max_age) return std::nullopt;
  return result;
}

// An invalid value leaves an earlier policy for the host untouched; only a valid max-age of 0
// removes it.
void HstsCache::learn(std::string_view host, std::string_view header_value, int64_t now) {
  std::optional<StsDirectives> sts = parse_sts(header_value);
  if (!sts || host.empty() || is_ip_literal(host)) return;
  std::string key = normalised_host(host);
  if (!usable_key(key)) return;
  if (sts->max_age == 0) {
    hosts_.erase(key);  // the host withdraws its policy
    return;
  }
  // Compares by subtraction so that the sum cannot overflow. With now at 1700000000, any max_age
  // above 251702300799 is cut to kLastExpiry.
  int64_t expires = sts->max_age > kLastExpiry - now ? kLastExpiry : now + sts->max_age;
  // Replaces the whole entry, so a later value without includeSubDomains narrows the policy.
  hosts_[key] = HstsPolicy{expires, sts->include_subdomains};
}

bool HstsCache::applies(std::string_view host, int64_t now) const {
  std::string name = normalised_host(host);
  if (name.empty() || is_ip_literal(name)) return false;
  // Tries the name, then each parent: "a.b.example.com", "b.example.com", "example.com", "com".
  // Cutting only after dots keeps "badexample.com" from matching "example.com".
  for (size_t start = 0; start != std::string::npos;) {
    auto found = hosts_.find(name.substr(start));
    bool congruent = start == 0;
    // An expired or host-only entry does not stop the walk; a parent further up may still cover
    // the name.
    if (found != hosts_.end() && found->second.expires > now &&
        (congruent || found->second.include_subdomains))
      return true;
    size_t dot = name.find('.', start);
    start = dot == std::string::npos ? dot : dot + 1;
  }
  return false;
}

// Merges into the map: a line replaces an entry already held for the same host, and the last of
// several lines for one host wins.
void HstsCache::load_text(std::string_view text, int64_t now) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    char host[256];
    char expiry[32];
    char flag[32] = "";
    // Each width is one less than its array, leaving room for the terminating zero.
    int fields = sscanf(line.c_str(), "%255s %31s %31s", host, expiry, flag);
    if (fields < 2) continue;
    std::optional<int64_t> expires = parse_expiry(expiry);
    if (!expires || *expires <= now || is_ip_literal(host)) continue;
    std::string key = normalised_host(host);
    if (!usable_key(key)) continue;  // "." or ".." names no host
    // Any other third word is ignored and the policy covers the host alone.
    bool subdomains = fields == 3 && iequals(flag, "includeSubDomains");
    hosts_[key] = HstsPolicy{*expires, subdomains};
  }
}

std::vector<std::string> HstsCache::lines(int64_t now) const {
  std::vector<std::string> out;
  for (const auto& [host, policy] : hosts_) {
    // Expired entries are left out here, which is how they drop out of the file on the next save.
    if (policy.expires <= now) continue;
    out.push_back(host + ' ' + format_expiry(policy.expires) +
                  (policy.include_subdomains ? " includeSubDomains" : ""));
  }
  return out;
}

std::string HstsCache::save_text(int64_t now) const {
  std::string text = kFileHeader;
  for (const std::string& line : lines(now)) text += line + '\n';
  return text;
}

void apply_hsts(Transfer& t, Url& url) {
  if (url.scheme != "http") return;
  HstsCache* cache = hsts_cache(t);
  // The lookup also covers parent domains, so the host named in the message may have no entry of
  // its own.
  if (!cache || !cache->applies(url.host, hsts_now())) return;
  url.scheme = "https";
  if (url.port == kHttpPort) url.port = kHttpsPort;
  t.infof("Switched to HTTPS: %s is a known HSTS host", url.host.c_str());
}

void take_sts_header(Transfer& t, std::string_view host, std::string_view value) {
  // Only a peer whose certificate was checked can set a policy (section 8.1).
  if (!t.opts.ssl_verifypeer) return;
  if (HstsCache* cache = hsts_cache(t)) cache->learn(host, value, hsts_now());
}

void HstsCache::on_handle_close(Transfer& t) {
  const OptText& file = t.opts.hsts_file;
  // A cache without a file name ends with the handle.
  if (!file || file->empty()) return;
  std::string error;
  if (!replace_file(*file, save_text(hsts_now()), error)) {
    // No transfer is left to report it to: the handle's error stream it is.
    FILE* err = t.opts.stderr_stream ? t.opts.stderr_stream : stderr;
    fprintf(err, "libzarn: cannot write the HSTS cache %s: %s\n", file->c_str(), error.c_str());
  }
}

}  // namespace zarn::http
