// Options for the connection, the proxy, FTP and the other file-transfer
// protocols, and mail.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cmdline/option_actions.h"
#include "cmdline/parsers.h"
#include "util/messages.h"

namespace zarntool {

namespace {

// ---- connection

ArgResult interface(OptionCall& c) { return copy_arg(c.settings.interface, c.arg); }

// Reads one int as a "%d" conversion would, refusing values out of range.
bool read_int(const char*& text, int& value) {
  // errno has to be cleared first, because strtol sets it on overflow but does not reset it on
  // success. The INT_MIN and INT_MAX test is needed as well where long is wider than int:
  // 3000000000 fits a 64-bit long but is refused here. On failure neither `text` nor `value`
  // changes.
  char* end = nullptr;
  errno = 0;
  long number = strtol(text, &end, 10);
  if (end == text || errno == ERANGE || number < INT_MIN || number > INT_MAX) return false;
  value = static_cast<int>(number);
  text = end;
  return true;
}

void skip_blanks(const char*& text) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
}

// A local port number: digits only, 0 to 65535.
bool read_port(const char*& text, int& port) {
  // strtol would accept a sign or leading blanks, so the first character must be a digit; that
  // also rules out negative ports. With "70000" the number is read, stored in `port` and stepped
  // over before the limit refuses it, so a caller must not use `port` after a false result.
  if (!isdigit(static_cast<unsigned char>(*text))) return false;
  return read_int(text, port) && port <= 65535;
}

// "PORT" or "FIRST - LAST", blanks around the dash allowed; nothing else
// may follow.
ArgResult local_port(OptionCall& c) {
  // The helpers move one cursor through the text: "4000 - 4010" is read as blanks, 4000, blanks,
  // dash, blanks, 4010, blanks. The cursor must then stand at the terminator, so "4000x" and
  // "4000-4010," are refused. Nothing is stored until the whole text has passed, which means a
  // syntax error leaves the earlier port settings as they were.
  TransferSettings& s = c.settings;
  const char* text = c.arg;
  skip_blanks(text);
  int first = 0;
  if (!read_port(text, first)) return ARG_BAD_USE;
  skip_blanks(text);
  int last = 0;
  bool has_last = false;
  if (*text == '-') {
    ++text;
    skip_blanks(text);
    if (!read_port(text, last)) return ARG_BAD_USE;
    has_last = true;
    skip_blanks(text);
  }
  if (*text) return ARG_BAD_USE;
  s.local_port = first;
  if (!has_last) {
    s.local_port_range = 1;
    return ARG_OK;
  }
  const int span = last - first;
  s.local_port_range = span;
  // A reversed range such as "4010-4000" gives -10 and ends here. The two fields are already
  // written by then, so the caller has to act on the returned code.
  if (span < 1) {
    warnf(s, "bad range input\n");
    return ARG_BAD_USE;
  }
  return ARG_OK;
}

// Both IP version options write the same field, so the later one on the command line wins.
ArgResult ipv4(OptionCall& c) { c.settings.ip_version = 4; return ARG_OK; }
ArgResult ipv6(OptionCall& c) { c.settings.ip_version = 6; return ARG_OK; }
ArgResult dns_servers(OptionCall& c) { return copy_arg(c.settings.dns_servers, c.arg); }
ArgResult dns_interface(OptionCall& c) { return copy_arg(c.settings.dns_interface, c.arg); }
ArgResult dns_ipv4_addr(OptionCall& c) { return copy_arg(c.settings.dns_ipv4_addr, c.arg); }
ArgResult dns_ipv6_addr(OptionCall& c) { return copy_arg(c.settings.dns_ipv6_addr, c.arg); }
ArgResult resolve(OptionCall& c) { return add2list(c.settings.resolve, c.arg); }
ArgResult tcp_nodelay(OptionCall& c) { c.settings.tcp_nodelay = c.toggle; return ARG_OK; }
// The field holds the opposite of the option: "--no-keepalive" arrives with toggle false and
// stores true.
ArgResult keepalive(OptionCall& c) { c.settings.no_keepalive = !c.toggle; return ARG_OK; }
ArgResult keepalive_time(OptionCall& c) { return str2unum(c.settings.keepalive_time, c.arg); }

// ---- proxy

ArgResult proxy(OptionCall& c) {
  // The proxy type is reset here because proxy1_0 shares the proxy field. Without this,
  // "--proxy1.0 a --proxy b" would use b with the type left over from a.
  c.settings.proxy_type = 0;
  return copy_arg(c.settings.proxy, c.arg);
}

ArgResult proxy1_0(OptionCall& c) {
  c.settings.proxy_type = 1;
  return copy_arg(c.settings.proxy, c.arg);
}

ArgResult proxy_user(OptionCall& c) {
  // The copy must come first: cleanarg works on the argument in place, and the settings need the
  // text as it was typed.
  copy_arg(c.settings.proxy_user, c.arg);
  cleanarg(c.arg);
  return ARG_OK;
}

ArgResult proxytunnel(OptionCall& c) { c.settings.proxytunnel = c.toggle; return ARG_OK; }
ArgResult noproxy(OptionCall& c) { return copy_arg(c.settings.noproxy, c.arg); }
ArgResult proxy_basic(OptionCall& c) { c.settings.proxy_basic = c.toggle; return ARG_OK; }
ArgResult proxy_digest(OptionCall& c) { c.settings.proxy_digest = c.toggle; return ARG_OK; }
ArgResult proxy_anyauth(OptionCall& c) { c.settings.proxy_anyauth = c.toggle; return ARG_OK; }

ArgResult proxy_negotiate(OptionCall& c) {
  // The feature is checked before the toggle is looked at, so the "--no-" form is refused too when
  // the library lacks it. In that case the setting keeps its value. proxy_ntlm follows the same
  // order.
  if (!library_has(ZARN_VERSION_GSSNEGOTIATE)) return ARG_LIBRARY_LACKS;
  c.settings.proxy_negotiate = c.toggle;
  return ARG_OK;
}

ArgResult proxy_ntlm(OptionCall& c) {
  if (!library_has(ZARN_VERSION_NTLM)) return ARG_LIBRARY_LACKS;
  c.settings.proxy_ntlm = c.toggle;
  return ARG_OK;
}

ArgResult socks(OptionCall& c, int version) {
  // The four SOCKS options share one version field and one address field, so a later one replaces
  // both. The version is a selector rather than a plain protocol number: 6 stands for the socks4a
  // option and 7 for socks5-hostname.
  c.settings.socks_version = version;
  return copy_arg(c.settings.socks_proxy, c.arg);
}

ArgResult socks4(OptionCall& c) { return socks(c, 4); }
ArgResult socks4a(OptionCall& c) { return socks(c, 6); }
ArgResult socks5(OptionCall& c) { return socks(c, 5); }
ArgResult socks5_hostname(OptionCall& c) { return socks(c, 7); }

// ---- FTP and friends

ArgResult ftp_port(OptionCall& c) { return copy_arg(c.settings.ftp_port, c.arg); }
// Undoes an earlier -P by emptying its field; a -P that follows sets it again.
ArgResult ftp_pasv(OptionCall& c) { c.settings.ftp_port.reset(); return ARG_OK; }
// Two pairs of opposite options follow, each pair sharing one field. "--disable-epsv" and
// "--no-epsv" both store true, "--epsv" stores false, and the last one given counts. The EPRT pair
// works the same way.
ArgResult disable_epsv(OptionCall& c) { c.settings.disable_epsv = c.toggle; return ARG_OK; }
ArgResult epsv(OptionCall& c) { c.settings.disable_epsv = !c.toggle; return ARG_OK; }
ArgResult disable_eprt(OptionCall& c) { c.settings.disable_eprt = c.toggle; return ARG_OK; }
ArgResult eprt(OptionCall& c) { c.settings.disable_eprt = !c.toggle; return ARG_OK; }
ArgResult ftp_account(OptionCall& c) { return copy_arg(c.settings.ftp_account, c.arg); }
ArgResult ftp_alternative_to_user(OptionCall& c) {
  return copy_arg(c.settings.ftp_alternative_to_user, c.arg);
}
ArgResult ftp_method(OptionCall& c) {
  c.settings.ftp_method = ftpfilemethod(c.settings, c.arg);
  return ARG_OK;
}
ArgResult ftp_pret(OptionCall& c) { c.settings.ftp_pret = c.toggle; return ARG_OK; }
ArgResult ftp_skip_pasv_ip(OptionCall& c) { c.settings.ftp_skip_pasv_ip = c.toggle; return ARG_OK; }
ArgResult ftp_create_dirs(OptionCall& c) { c.settings.ftp_create_dirs = c.toggle; return ARG_OK; }
ArgResult list_only(OptionCall& c) { c.settings.list_only = c.toggle; return ARG_OK; }
ArgResult use_ascii(OptionCall& c) { c.settings.use_ascii = c.toggle; return ARG_OK; }
ArgResult append(OptionCall& c) { c.settings.append = c.toggle; return ARG_OK; }

// "-CMD" runs after the transfer, "+CMD" just before it, anything else first.
ArgResult quote(OptionCall& c) {
  // Only the one marker character is removed: "-DELE a" puts "DELE a" on the post_quote list. An
  // empty argument matches neither marker and goes to the plain list.
  switch (c.arg[0]) {
    case '-': return add2list(c.settings.post_quote, c.arg + 1);
    case '+': return add2list(c.settings.pre_quote, c.arg + 1);
    default: return add2list(c.settings.quote, c.arg);
  }
}

ArgResult crlf(OptionCall& c) { c.settings.crlf = c.toggle; return ARG_OK; }
ArgResult telnet_options(OptionCall& c) { return add2list(c.settings.telnet_options, c.arg); }
// The block size travels in a 16-bit field.
ArgResult tftp_blksize(OptionCall& c) {
  // The number is parsed into a local first, so that a refused size such as 65536 never reaches
  // the settings.
  long size = 0;
  ArgResult result = str2unum(size, c.arg);
  if (result != ARG_OK) return result;
  if (size > 65535) return ARG_BAD_NUMBER;
  c.settings.tftp_blksize = size;
  return ARG_OK;
}

// ---- mail

ArgResult mail_from(OptionCall& c) { return copy_arg(c.settings.mail_from, c.arg); }
ArgResult mail_rcpt(OptionCall& c) { return add2list(c.settings.mail_rcpt, c.arg); }
ArgResult mail_auth(OptionCall& c) { return copy_arg(c.settings.mail_auth, c.arg); }
ArgResult sasl_ir(OptionCall& c) { c.settings.sasl_ir = c.toggle; return ARG_OK; }

// Each code here has to match one in the option table exactly, and the two are kept in step by
// hand. Alias names need no row of their own because they share a code: "P" serves both "ftpport"
// and "ftp-port", and "$c" serves both "socks5" and "socks". Order plays no part as long as a code
// appears once.
constexpr ActionRow kConnection[] = {
    {"*w", interface},      {"$s", local_port},       {"4", ipv4},
    {"6", ipv6},            {"*F", dns_servers},      {"*D", dns_interface},
    {"*4", dns_ipv4_addr},  {"*6", dns_ipv6_addr},    {"$F", resolve},
    {"$d", tcp_nodelay},    {"$1", keepalive},        {"$3", keepalive_time},
    {"x", proxy},           {"$8", proxy1_0},         {"U", proxy_user},
    {"p", proxytunnel},     {"$5", noproxy},          {"$f", proxy_basic},
    {"$e", proxy_digest},   {"$n", proxy_anyauth},    {"$k", proxy_negotiate},
    {"*t", proxy_ntlm},     {"$t", socks4},           {"$T", socks4a},
    {"$c", socks5},         {"$2", socks5_hostname},  {"P", ftp_port},
    {"$b", ftp_pasv},       {"*e", disable_epsv},     {"*E", epsv},
    {"*z", disable_eprt},   {"*Z", eprt},             {"$m", ftp_account},
    {"$u", ftp_alternative_to_user}, {"$r", ftp_method}, {"$C", ftp_pret},
    {"$q", ftp_skip_pasv_ip}, {"*q", ftp_create_dirs}, {"l", list_only},
    {"B", use_ascii},       {"a", append},            {"Q", quote},
    {"*u", crlf},           {"t", telnet_options},    {"$9", tftp_blksize},
    {"$A", mail_from},      {"$B", mail_rcpt},        {"$H", mail_auth},
    {"$K", sasl_ir},
};

}  // namespace

// The rows have static storage, so the span may be kept for the whole run.
std::span<const ActionRow> connection_actions() { return kConnection; }

}  // namespace zarntool
