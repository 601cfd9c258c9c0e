// URL parsing into parts, and reference resolution for redirects.
#include "util/url.h"

#include <arpa/inet.h>

#include <optional>
#include <vector>

#include "util/strings.h"

namespace zarn {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_ascii_alpha(s[0])) return false;
  for (char c : s) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Spaces reach request lines as %20; nothing else is rewritten.
std::string encode_spaces(std::string_view s) {
  if (s.find(' ') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

// Stores the message and returns the code in one step, so that a parser can fail with a single
// return statement.
ZARNcode fail(std::string& error, std::string text) {
  error = std::move(text);
  return ZARNE_URL_MALFORMAT;
}

ZARNcode parse_port(std::string_view text, Url& out, std::string& error) {
  if (text.empty()) return ZARNE_OK;  // "host:" keeps the default port
  long value = 0;
  for (char c : text) {
    // Testing the value before it grows keeps it at 655359 or less (65535 * 10 + 9), so a long run
    // of digits cannot overflow it.
    if (!is_ascii_digit(c) || value > 65535) {
      return fail(error, "Port number is not a decimal number between 1 and 65535");
    }
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) {
    return fail(error, "Port number is not a decimal number between 1 and 65535");
  }
  out.port = static_cast<int>(value);
  return ZARNE_OK;
}

// One part of a numeric IPv4 host the way URL parsers and browsers read
// it (WHATWG URL standard): "0x" hexadecimal, a leading "0" octal, else
// decimal. False for a part that is no number in its base.
bool parse_ipv4_part(std::string_view part, uint64_t& value) {
  if (part.empty()) return false;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" has no digits left at this point and counts as zero.
  value = 0;
  for (char c : part) {
    // Only lower-case hexadecimal letters are tried below, because parse_host() lowers the host
    // before it gets here.
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0 || digit >= base) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > 0xffffffffULL) value = 0x100000000ULL;  // too large either way; no wrap
  }
  return true;
}

// Splits at the dots and returns at least one part, even for an empty host; ends_in_number()
// relies on that when it calls back().
std::vector<std::string_view> ipv4_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // "1.2.3.4."
  return parts;
}

// Whether the host's last label makes it an IPv4 address ("ends in a number").
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = ipv4_parts(host);
  std::string_view last = parts.back();
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  uint64_t ignored = 0;
  return parse_ipv4_part(last, ignored);
}

// "0177.1", "0x7f000001", "2130706433" and the like as dotted decimal;
// false when such a host is no address at all.
bool canonical_ipv4(std::string_view host, std::string& out) {
  std::vector<std::string_view> parts = ipv4_parts(host);
  if (parts.size() > 4) return false;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    uint64_t value = 0;
    if (!parse_ipv4_part(part, value)) return false;
    numbers.push_back(value);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  // The last part fills the bytes that the parts before it leave over. With two parts, as in
  // "127.1", the shift is 24 and the last part may go up to 0xffffff; with four parts it is 8 and
  // the limit is 255.
  const size_t shift = 8 * (5 - numbers.size());
  if (numbers.back() >= (1ULL << shift)) return false;
  uint64_t address = numbers.back();
  // Earlier parts take the bytes from the top down: "0177.1" gives 1 + (127 << 24), which is
  // written out as 127.0.0.1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  out = std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
        std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
  return true;
}

// Expects the authority with any user info already cut off. `out` may be partly filled when this
// fails.
ZARNcode parse_host(std::string_view hostport, Url& out, std::string& error) {
  std::string_view port_text;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail(error, "IPv6 address lacks its closing ']'");
    std::string literal(hostport.substr(1, close - 1));
    std::string address = literal.substr(0, literal.find('%'));  // zone id aside
    in6_addr parsed{};
    if (address.empty() || inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
      return fail(error, "Invalid IPv6 address '" + literal + "'");
    }
    // The host is kept without its brackets, which Url::authority() puts back, but with its zone
    // id.
    out.host = ascii_lower(literal);
    out.ipv6_literal = true;
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail(error, "Junk after the IPv6 address");
      port_text = rest.substr(1);
    }
  } else {
    // The first colon divides host and port, so a second one ends up in the port text and fails
    // there as a non-digit.
    size_t colon = hostport.find(':');
    out.host = ascii_lower(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
    for (char c : out.host) {
      if (is_control(static_cast<unsigned char>(c)) || c == ' ' || c == '\\') {
        return fail(error, "Host name contains a character that is not allowed");
      }
    }
    // A host ending in a number is an IPv4 address in one of its forms,
    // read as a browser reads it, or no valid host at all.
    if (!out.host.empty() && ends_in_number(out.host)) {
      std::string address;
      if (!canonical_ipv4(out.host, address))
        return fail(error, "Invalid IPv4 address '" + out.host + "'");
      out.host = address;
    }
  }
  return parse_port(port_text, out, error);
}

// The split comes before the decoding, so "%3A" can put a colon into the user name, while raw
// colons after the first belong to the password.
ZARNcode parse_userinfo(std::string_view userinfo, Url& out, std::string& error) {
  size_t colon = userinfo.find(':');
  if (!percent_decode(userinfo.substr(0, colon), out.user)) {
    return fail(error, "Malformed percent-encoding in the user name");
  }
  // An empty name still counts as given, as in ":secret@host".
  out.has_user = true;
  if (colon != std::string_view::npos) {
    if (!percent_decode(userinfo.substr(colon + 1), out.password)) {
      return fail(error, "Malformed percent-encoding in the password");
    }
    out.has_password = true;
  }
  return ZARNE_OK;
}

// Splits "path?query#fragment" (everything after the authority).
void parse_tail(std::string_view tail, Url& out) {
  // The fragment is cut off first, since a '?' behind the '#' belongs to the fragment and starts
  // no query.
  size_t hash = tail.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(tail.substr(hash + 1));
    tail = tail.substr(0, hash);
  }
  size_t question = tail.find('?');
  if (question != std::string_view::npos) {
    out.query = encode_spaces(tail.substr(question + 1));
    // Tells "/a?" from "/a": the query is empty in both, but path_and_query() writes the '?' back
    // for the first.
    out.has_query = true;
    tail = tail.substr(0, question);
  }
  out.path = tail.empty() ? "/" : encode_spaces(tail);
}

std::string guess_scheme(std::string_view rest) {
  return istarts_with(rest, "ftp.") ? "ftp" : "http";
}

// ------------------------------------------------ RFC 3986 reference parts

struct Parts {
  // An optional part that is absent differs from an empty one: "x?" has an empty query whose '?'
  // recompose() restores, while "x" has none. A path always exists, though it may be empty.
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

Parts split(std::string_view text) {
  Parts p;
  size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  size_t question = text.find('?');
  if (question != std::string_view::npos) {
    p.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  size_t colon = text.find(':');
  // The colon in "a/b:c" starts no scheme, since "a/b" is no valid scheme name, and so it stays in
  // the path.
  if (colon != std::string_view::npos && colon > 0 && valid_scheme(text.substr(0, colon)) &&
      text.substr(0, colon).find('/') == std::string_view::npos) {
    p.scheme = std::string(text.substr(0, colon));
    text = text.substr(colon + 1);
  }
  if (text.substr(0, 2) == "//") {
    text = text.substr(2);
    size_t slash = text.find('/');
    // Without a slash the authority takes all that is left and the path stays empty, a case
    // merge() handles.
    p.authority = std::string(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  p.path = std::string(text);
  return p;
}

// Moves the path to the output one segment at a time, as RFC 3986 section 5.2.4 describes, and
// lets ".." take the last segment off again. For "/a/b/../c" the output grows to "/a/b", shrinks
// to "/a" and ends as "/a/c".
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      // Two characters go, not three, because the second slash begins the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      if (input == "/..") {
        // The slash that remains is copied in the next round, so "/a/b/.." becomes "/a/" and still
        // names a directory.
        input = "/";
      } else {
        input.remove_prefix(3);
      }
      size_t last = output.rfind('/');
      // With no segment left to drop the output just stays empty, so "/../x" becomes "/x" and
      // cannot climb above the root.
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // A leading slash is skipped in the search, so a segment moves together with the slash
      // before it and the input gets shorter every round.
      size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = input.size();
      output.append(input.substr(0, next));
      input.remove_prefix(next);
    }
  }
  return output;
}

// Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c". A base with
// an authority but no path counts as the root.
std::string merge(const Parts& base, std::string_view ref_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(ref_path);
  size_t last = base.path.rfind('/');
  if (last == std::string::npos) return std::string(ref_path);
  return base.path.substr(0, last + 1) + std::string(ref_path);
}

std::string recompose(const Parts& p) {
  std::string out;
  if (p.scheme) out += *p.scheme + ":";
  if (p.authority) out += "//" + *p.authority;
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

}  // namespace

bool percent_decode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie within the text. In "a%4" the '%' is at 1, and 1 + 2 reaches the size
    // of 3, so decoding fails.
    if (i + 2 >= text.size()) return false;
    int high = hex_digit_value(text[i + 1]);
    int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    // Steps onto the second digit; the loop's own increment then moves past it.
    i += 2;
  }
  return true;
}

std::string Url::authority() const {
  std::string out = ipv6_literal ? "[" + host + "]" : host;
  // Zero stands for no port in the URL; parse_port() refuses a written 0, so the two cannot be
  // confused.
  if (port) out += ":" + std::to_string(port);
  return out;
}

std::string Url::path_and_query() const { return has_query ? path + "?" + query : path; }

// User name, password and fragment are left out, so this is not always the text that was parsed.
std::string Url::str() const {
  std::string text = scheme;
  text += "://";
  text += authority();
  text += path_and_query();
  return text;
}

ZARNcode parse_url(std::string_view text, Url& out, std::string& error) {
  // Clears whatever an earlier parse left, since the steps below set only the parts they find.
  out = Url{};
  for (char c : text) {
    if (is_control(static_cast<unsigned char>(c))) {
      return fail(error, "URL contains a control character");
    }
  }
  std::string_view rest = text;
  size_t sep = text.find("://");
  if (sep != std::string_view::npos && valid_scheme(text.substr(0, sep))) {
    out.scheme = ascii_lower(text.substr(0, sep));
    rest = text.substr(sep + 3);
  } else if (istarts_with(text, "file:/")) {
    out.scheme = "file";  // "file:/path": no authority at all
    // Skips the five characters of "file:" and keeps the slash as the start of the path.
    parse_tail(text.substr(5), out);
    return ZARNE_OK;
  } else {
    out.scheme = guess_scheme(text);
  }

  // The authority is cut out before '@' is looked for, so an '@' in the path or query is not
  // mistaken for the end of user info.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  // The last '@' divides, so a password may contain a raw one: "u:p@q@h" has the password "p@q"
  // and the host "h".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (ZARNcode rc = parse_userinfo(authority.substr(0, at), out, error)) return rc;
    authority = authority.substr(at + 1);
  }
  if (ZARNcode rc = parse_host(authority, out, error)) return rc;
  if (out.host.empty() && out.scheme != "file") return fail(error, "URL has no host name");
  if (!tail.empty() && tail[0] != '/') {
    parse_tail("/" + std::string(tail), out);  // "host?q": the path is the root
  } else {
    parse_tail(tail, out);
  }
  return ZARNE_OK;
}

// Follows RFC 3986 section 5.2.2: the target takes over parts of the base up to the first part the
// reference gives itself. It works on text, not on Url, so percent-encoding passes through as
// written.
std::string resolve_reference(std::string_view base_text, std::string_view reference) {
  Parts base = split(base_text);
  Parts ref = split(reference);
  Parts target;
  if (ref.scheme) {
    target = ref;
    target.path = remove_dot_segments(ref.path);
  } else {
    if (ref.authority) {
      target.authority = ref.authority;
      target.path = remove_dot_segments(ref.path);
      target.query = ref.query;
    } else {
      if (ref.path.empty()) {
        target.path = base.path;
        // A reference of "?x" keeps the base path but replaces its query, while an empty one or
        // "#f" keeps both.
        target.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path[0] == '/') {
          target.path = remove_dot_segments(ref.path);
        } else {
          target.path = remove_dot_segments(merge(base, ref.path));
        }
        target.query = ref.query;
      }
      target.authority = base.authority;
    }
    target.scheme = base.scheme;
  }
  // The base's fragment is never inherited, even when the reference is empty.
  target.fragment = ref.fragment;
  return recompose(target);
}

}  // namespace zarn
