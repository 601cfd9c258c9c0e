/*
 * Holds the fixed list of options and answers two kinds of lookup on it. find_letter_option goes
 * through an index built from the table on first use, while find_long_option scans the rows and
 * accepts an exact name or an unambiguous beginning of one. Both return pointers into the constant
 * table, so callers may keep them and must not free them. A row leads to its handler only through
 * its code, which the action tables of the option families repeat. Row order matters for letters,
 * since the first row with a given first character wins.
 */
#include "cmdline/option_table.h"

#include <array>
#include <cstring>

#include "util/utils.h"

namespace zarntool {

namespace {

// Rows sharing a code are alternative names of one option. "capath " keeps
// its trailing blank: no word equals it, so only the prefix rule finds it.
constexpr OptionRow kOptions[] = {
    {"*", "url", true},
    {"*4", "dns-ipv4-addr", true},
    {"*6", "dns-ipv6-addr", true},
    {"*a", "random-file", true},
    {"*b", "egd-file", true},
    {"*B", "oauth2-bearer", true},
    {"*c", "connect-timeout", true},
    {"*d", "ciphers", true},
    {"*D", "dns-interface", true},
    {"*e", "disable-epsv", false},
    {"*E", "epsv", false},
    {"*F", "dns-servers", true},
    {"*g", "trace", true},
    {"*G", "npn", false},
    {"*h", "trace-ascii", true},
    {"*H", "alpn", false},
    {"*i", "limit-rate", true},
    {"*j", "compressed", false},
    {"*J", "tr-encoding", false},
    {"*k", "digest", false},
    {"*l", "negotiate", false},
    {"*m", "ntlm", false},
    {"*M", "ntlm-wb", false},
    {"*n", "basic", false},
    {"*o", "anyauth", false},
    {"*q", "ftp-create-dirs", false},
    {"*r", "create-dirs", false},
    {"*s", "max-redirs", true},
    {"*t", "proxy-ntlm", false},
    {"*u", "crlf", false},
    {"*v", "stderr", true},
    {"*w", "interface", true},
    {"*x", "krb", true},
    {"*x", "krb4", true},
    {"*y", "max-filesize", true},
    {"*z", "disable-eprt", false},
    {"*Z", "eprt", false},
    {"$a", "ftp-ssl", false},
    {"$a", "ssl", false},
    {"$b", "ftp-pasv", false},
    {"$c", "socks5", true},
    {"$c", "socks", true},
    {"$d", "tcp-nodelay", false},
    {"$e", "proxy-digest", false},
    {"$f", "proxy-basic", false},
    {"$g", "retry", true},
    {"$h", "retry-delay", true},
    {"$i", "retry-max-time", true},
    {"$k", "proxy-negotiate", false},
    {"$m", "ftp-account", true},
    {"$n", "proxy-anyauth", false},
    {"$o", "trace-time", false},
    {"$p", "ignore-content-length", false},
    {"$q", "ftp-skip-pasv-ip", false},
    {"$r", "ftp-method", true},
    {"$s", "local-port", true},
    {"$t", "socks4", true},
    {"$T", "socks4a", true},
    {"$u", "ftp-alternative-to-user", true},
    {"$v", "ftp-ssl-reqd", false},
    {"$v", "ssl-reqd", false},
    {"$w", "sessionid", false},
    {"$x", "ftp-ssl-control", false},
    {"$y", "ftp-ssl-ccc", false},
    {"$j", "ftp-ssl-ccc-mode", true},
    {"$z", "libzarn", true},
    {"$#", "raw", false},
    {"$0", "post301", false},
    {"$1", "keepalive", false},
    {"$2", "socks5-hostname", true},
    {"$3", "keepalive-time", true},
    {"$4", "post302", false},
    {"$5", "noproxy", true},
    {"$8", "proxy1.0", true},
    {"$9", "tftp-blksize", true},
    {"$A", "mail-from", true},
    {"$B", "mail-rcpt", true},
    {"$C", "ftp-pret", false},
    {"$D", "proto", true},
    {"$E", "proto-redir", true},
    {"$F", "resolve", true},
    {"$G", "delegation", true},
    {"$H", "mail-auth", true},
    {"$I", "post303", false},
    {"$J", "metalink", false},
    {"$K", "sasl-ir", false},
    {"$L", "test-event", false},
    {"0", "http1.0", false},
    {"01", "http1.1", false},
    {"02", "http2", false},
    {"1", "tlsv1", false},
    {"10", "tlsv1.0", false},
    {"11", "tlsv1.1", false},
    {"12", "tlsv1.2", false},
    {"2", "sslv2", false},
    {"3", "sslv3", false},
    {"4", "ipv4", false},
    {"6", "ipv6", false},
    {"a", "append", false},
    {"A", "user-agent", true},
    {"b", "cookie", true},
    {"B", "use-ascii", false},
    {"c", "cookie-jar", true},
    {"C", "continue-at", true},
    {"d", "data", true},
    {"da", "data-ascii", true},
    {"db", "data-binary", true},
    {"de", "data-urlencode", true},
    {"D", "dump-header", true},
    {"e", "referer", true},
    {"E", "cert", true},
    {"Ea", "cacert", true},
    {"Eb", "cert-type", true},
    {"Ec", "key", true},
    {"Ed", "key-type", true},
    {"Ee", "pass", true},
    {"Ef", "engine", true},
    {"Eg", "capath ", true},
    {"Eh", "pubkey", true},
    {"Ei", "hostpubmd5", true},
    {"Ej", "crlfile", true},
    {"Ek", "tlsuser", true},
    {"El", "tlspassword", true},
    {"Em", "tlsauthtype", true},
    {"En", "ssl-allow-beast", false},
    {"Eo", "login-options", true},
    {"f", "fail", false},
    {"F", "form", true},
    {"Fs", "form-string", true},
    {"g", "globoff", false},
    {"G", "get", false},
    {"h", "help", false},
    {"H", "header", true},
    {"Hp", "proxy-header", true},
    {"i", "include", false},
    {"I", "head", false},
    {"j", "junk-session-cookies", false},
    {"J", "remote-header-name", false},
    {"k", "insecure", false},
    {"K", "config", true},
    {"l", "list-only", false},
    {"L", "location", false},
    {"Lt", "location-trusted", false},
    {"m", "max-time", true},
    {"M", "manual", false},
    {"n", "netrc", false},
    {"no", "netrc-optional", false},
    {"ne", "netrc-file", true},
    {"N", "buffer", false},
    {"o", "output", true},
    {"O", "remote-name", false},
    {"Oa", "remote-name-all", false},
    {"p", "proxytunnel", false},
    {"P", "ftpport", true},
    {"P", "ftp-port", true},
    {"q", "disable", false},
    {"Q", "quote", true},
    {"r", "range", true},
    {"R", "remote-time", false},
    {"s", "silent", false},
    {"S", "show-error", false},
    {"t", "telnet-options", true},
    {"T", "upload-file", true},
    {"u", "user", true},
    {"U", "proxy-user", true},
    {"v", "verbose", false},
    {"V", "version", false},
    {"w", "write-out", true},
    {"x", "proxy", true},
    {"X", "request", true},
    {"X", "http-request", true},
    {"Y", "speed-limit", true},
    {"y", "speed-time", true},
    {"z", "time-cond", true},
    {"#", "progress-bar", false},
    {":", "next", false},
    {"~", "xattr", false},
    // Later additions follow the original rows, so that every row keeps its
    // place and each single letter still selects the row it always did.
    {"dj", "json", true},
    {"fb", "fail-with-body", false},
    {"$M", "retry-connrefused", false},
    {"$N", "retry-all-errors", false},
    {"03", "http2-prior-knowledge", false},
    {"13", "tlsv1.3", false},
    {"$O", "hsts", true},
    {"Z", "parallel", false},
    {"$P", "parallel-max", true},
};

// Changes together with the table: adding or dropping a row without adjusting the number stops the
// build, which catches an accidental edit. New rows belong at the end, because one placed earlier
// could take over a single letter.
static_assert(std::size(kOptions) == 186);

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const OptionRow> option_table() { return kOptions; }

// Several codes can begin with the same character, and the earliest row decides: 'E' selects
// "cert" although "cacert" and others follow with "Ea" onwards, and 'P' selects "ftpport" rather
// than its alias "ftp-port". A character that begins no code yields null, which the caller has to
// check.
const OptionRow* find_letter_option(char letter) {
  // Indexed once: a long command line looks up a letter for every short flag.
  static const std::array<const OptionRow*, 256> by_letter = [] {
    // The braces set all slots to null; the loop below relies on that to tell a free slot from a
    // taken one.
    std::array<const OptionRow*, 256> index{};
    for (const OptionRow& row : kOptions) {
      // The cast keeps a char with a negative value from indexing before the array; the lookup at
      // the end does the same.
      auto slot = static_cast<unsigned char>(row.code[0]);
      // Only a free slot is filled, so "data" keeps 'd' when "da", "db", "de" and "dj" come by
      // later.
      if (slot != 0 && !index[slot]) index[slot] = &row;
    }
    return index;
  }();
  return by_letter[static_cast<unsigned char>(letter)];
}

// One pass serves both kinds of match. An exact name returns at once, while prefix matches are
// only counted and judged after the last row, since a later row may still match exactly or make
// the prefix ambiguous. On failure the row is null, but toggle still tells whether "no-" was
// present.
LongLookup find_long_option(const char* name) {
  LongLookup result;
  // The length is taken before "no-" is removed, so a negated word only
  // matches a long name that it spells out in full.
  const size_t length = strlen(name);
  if (strncmp(name, "no-", 3) == 0) {
    // For "no-verb" the length stays 7 while the name shrinks to "verb". The comparison then runs
    // past the end of "verb" and meets the 'o' of "verbose", so it fails; "no-verbose" compares
    // equal up to the terminator.
    name += 3;
    result.toggle = false;
  }
  int hits = 0;
  for (const OptionRow& row : kOptions) {
    if (!Zarn_raw_nequal(row.long_name, name, length)) continue;
    // An exact name beats any number of prefix matches. "proxy" is also the beginning of
    // "proxy-ntlm", "proxy-digest" and other rows that come earlier, so hits is already above 1
    // when the "proxy" row itself is reached and returned.
    if (Zarn_raw_equal(row.long_name, name)) {
      result.status = LookupStatus::found;
      result.row = &row;
      return result;
    }
    // Rows are counted, not options: "kr" matches both "krb" and "krb4" and counts as ambiguous,
    // even though the two share the code "*x". "verb" matches only "verbose" and is accepted, but
    // "ver" also fits "version".
    ++hits;
    result.row = &row;
  }
  if (hits == 1) {
    result.status = LookupStatus::found;
  } else {
    result.status = hits > 1 ? LookupStatus::ambiguous : LookupStatus::unknown;
    // Drops the last prefix match remembered in the loop, so an ambiguous word can't be taken for
    // that row.
    result.row = nullptr;
  }
  return result;
}

}  // namespace zarntool
