/*
 * Decides whether a presented host key agrees with the text of a known_hosts file. Both lookups
 * build the listed name with known_hosts_name() and walk the text through for_each_entry_of(),
 * which parses each line, matches its hosts field and passes fitting entries to a callback. The
 * key check ranks what the callback collected, while the type query gathers key types from the
 * same walk. Entries are views into the file text, so that text must outlive the walk.
 */
#include "proto/ssh/known_hosts.h"

#include <algorithm>
#include <cstring>

#include "util/base64.h"
#include "util/strings.h"
#include "util/openssl_calls.h"

namespace zarn::ssh {
namespace {

constexpr std::string_view kHashedPrefix = "|1|";

struct Entry {
  std::string_view marker;  // "@revoked", "@cert-authority" or empty
  std::string_view hosts;
  std::string_view type;
  std::string_view key;     // base64
};

// Cuts the next blank-separated word off the front of `rest`; at the end of the line it returns an
// empty view, which parse_entry() takes as a missing field.
std::string_view next_field(std::string_view& rest) {
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

bool parse_entry(std::string_view line, Entry& entry) {
  line = trim_line(line);
  if (line.empty() || line.front() == '#') return false;
  std::string_view rest = line;
  std::string_view first = next_field(rest);
  if (!first.empty() && first.front() == '@') {
    entry.marker = first;
    first = next_field(rest);
  }
  entry.hosts = first;
  entry.type = next_field(rest);
  entry.key = next_field(rest);
  return !entry.hosts.empty() && !entry.type.empty() && !entry.key.empty();
}

// "|1|salt|hash": the HMAC-SHA1 of the name keyed with the salt.
bool hashed_name_matches(std::string_view pattern, std::string_view name) {
  // The caller has already checked for the prefix; what remains is "salt|hash", both in base64.
  pattern.remove_prefix(kHashedPrefix.size());
  size_t bar = pattern.find('|');
  if (bar == std::string_view::npos) return false;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
  if (!base64_decode(pattern.substr(0, bar), salt) ||
      !base64_decode(pattern.substr(bar + 1), hash) || hash.size() != 20) {
    return false;
  }
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (!sha1) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  // The hash covers exact bytes, so case can only be ignored by hashing the lower-case form of the
  // name.
  std::string lower = ascii_lower(name);
  bool made = HMAC(sha1, salt.data(), static_cast<int>(salt.size()),
                   reinterpret_cast<const unsigned char*>(lower.data()), lower.size(), mac,
                   &mac_length) != nullptr;
  EVP_MD_free(sha1);
  return made && mac_length == hash.size() && std::memcmp(mac, hash.data(), hash.size()) == 0;
}

// A comma list of patterns names the host when one pattern matches and no
// negated one ("!pattern") does.
bool hosts_field_matches(std::string_view hosts, std::string_view name) {
  if (hosts.substr(0, kHashedPrefix.size()) == kHashedPrefix) {
    return hashed_name_matches(hosts, name);
  }
  bool matched = false;
  while (!hosts.empty()) {
    size_t comma = hosts.find(',');
    std::string_view pattern = hosts.substr(0, comma);
    hosts.remove_prefix(comma == std::string_view::npos ? hosts.size() : comma + 1);
    bool negated = !pattern.empty() && pattern.front() == '!';
    if (negated) pattern.remove_prefix(1);
    if (!host_pattern_matches(pattern, name)) continue;
    // A negated match settles the field wherever it stands: for "*.lan,!db.lan" the name "db.lan"
    // first sets `matched`, then is refused here.
    if (negated) return false;
    matched = true;
  }
  return matched;
}

// Calls `visit` with each entry that names the host and its line number. Blank, comment and
// malformed lines are counted too, so the numbers agree with the file. "@cert-authority" lines are
// passed over, since their key belongs to an authority and not to the host.
template <class Visit>
void for_each_entry_of(std::string_view text, std::string_view name, Visit visit) {
  size_t number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    // Must be new for each line: parse_entry() leaves `marker` untouched when there is none, so a
    // reused entry would inherit an earlier "@revoked".
    Entry entry;
    if (!parse_entry(line, entry) || entry.marker == "@cert-authority") continue;
    if (hosts_field_matches(entry.hosts, name)) visit(entry, number);
  }
}

}  // namespace

std::string known_hosts_name(std::string_view host, int port) {
  std::string name = ascii_lower(host);
  if (port == 22 || port <= 0) return name;
  return "[" + name + "]:" + std::to_string(port);
}

std::string key_type_of_blob(const std::vector<unsigned char>& blob) {
  if (blob.size() < 4) return {};
  // The blob opens with a big-endian length and then the type: 00 00 00 0b is 11, the length of
  // "ssh-ed25519". The subtraction below cannot wrap, as at least four bytes are present.
  size_t length = (size_t{blob[0]} << 24) | (size_t{blob[1]} << 16) | (size_t{blob[2]} << 8) |
                  size_t{blob[3]};
  if (length == 0 || length > blob.size() - 4) return {};
  return std::string(blob.begin() + 4, blob.begin() + 4 + static_cast<long>(length));
}

bool host_pattern_matches(std::string_view pattern, std::string_view name) {
  // Iterative glob match with one backtrack point for the last "*".
  size_t p = 0;
  size_t n = 0;
  size_t star = std::string_view::npos;
  // On a mismatch the last "*" swallows one more character and matching resumes after it. With
  // "a*c" and "abcc", the star first takes "b"; the pattern then ends before the name does, so the
  // star takes "bc" and the final "c" fits.
  size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' ||
                               ascii_tolower(pattern[p]) == ascii_tolower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

KnownHostVerdict check_known_host(std::string_view file_text, std::string_view host, int port,
                                  const std::vector<unsigned char>& key_blob) {
  const std::string name = known_hosts_name(host, port);
  const std::string type = key_type_of_blob(key_blob);
  KnownHostVerdict match;
  KnownHostVerdict same_type;   // listed with another key of the same type
  KnownHostVerdict other_type;  // listed only with keys of other types
  bool revoked = false;
  size_t revoked_line = 0;
  // The walk covers the whole file even after a match, because an "@revoked" line further down
  // overrides it.
  for_each_entry_of(file_text, name, [&](const Entry& entry, size_t line) {
    std::vector<unsigned char> listed;
    // A key that does not decode counts as a different key, so its line can still yield a
    // mismatch.
    bool same_key = base64_decode(entry.key, listed) && listed == key_blob;
    if (entry.marker == "@revoked") {
      if (same_key && !revoked) {
        revoked = true;
        revoked_line = line;
      }
      return;
    }
    if (!entry.marker.empty()) return;
    if (same_key) {
      // Line numbers start at 1, so 0 means nothing found yet and the first entry of each kind is
      // kept.
      if (match.line == 0) match = {KnownHostStatus::kMatch, line, type};
    } else if (entry.type == type) {
      if (same_type.line == 0) same_type = {KnownHostStatus::kMismatch, line, std::string(entry.type)};
    } else if (other_type.line == 0) {
      other_type = {KnownHostStatus::kMismatch, line, std::string(entry.type)};
    }
  });
  // The order is the precedence: revocation beats a match, and a match beats a mismatch, so a host
  // may list several keys as long as one fits.
  if (revoked) return {KnownHostStatus::kRevoked, revoked_line, type};
  if (match.line) return match;
  if (same_type.line) return same_type;
  if (other_type.line) return other_type;
  return {};
}

std::vector<std::string> known_key_types(std::string_view file_text, std::string_view host,
                                         int port) {
  std::vector<std::string> types;
  for_each_entry_of(file_text, known_hosts_name(host, port), [&](const Entry& entry, size_t) {
    // Marked lines, revoked ones included, add no type to ask the server for.
    if (!entry.marker.empty()) return;
    std::string type(entry.type);
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  });
  return types;
}

}  // namespace zarn::ssh
