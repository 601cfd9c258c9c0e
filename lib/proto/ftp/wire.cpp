/*
 * Turns FTP reply text into numbers, addresses and times, and turns addresses into command
 * arguments, with no I/O and no shared state. The parsers return nullopt for text that breaks
 * their format, so a caller can tell a bad answer from a real zero. The two passive-mode parsers
 * share one bounded digit reader and then apply their own range checks.
 */
#include "proto/ftp/wire.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "util/dates.h"
#include "util/strings.h"

namespace zarn::ftp {

namespace {

// Reads a decimal number of at most `max_digits` digits at `pos`.
std::optional<long> read_number(std::string_view text, std::size_t& pos, int max_digits) {
  // Advances the caller's `pos` past the digits. One digit too many fails instead of being split:
  // "1234" with a limit of 3 gives nothing, not 123.
  std::size_t start = pos;
  long value = 0;
  while (pos < text.size() && is_ascii_digit(text[pos]) && static_cast<int>(pos - start) < max_digits) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == start || (pos < text.size() && is_ascii_digit(text[pos]))) return std::nullopt;
  return value;
}

std::optional<PassiveTarget> six_numbers_at(std::string_view text, std::size_t pos) {
  std::array<long, 6> n{};
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ',') return std::nullopt;
      ++pos;
    }
    auto value = read_number(text, pos, 3);
    if (!value || *value > 255) return std::nullopt;
    n[i] = *value;
  }
  PassiveTarget target;
  target.address = std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) +
                   "." + std::to_string(n[3]);
  // The port arrives as high and low byte: 19,136 is 19 * 256 + 136 = 5000.
  target.port = static_cast<int>(n[4] * 256 + n[5]);
  return target;
}

}  // namespace

std::optional<PassiveTarget> parse_pasv_reply(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Starts only at the first digit of a number; otherwise "1192,0,2,1,19,136" would be refused
    // at 1192 but accepted from 192.
    if (!is_ascii_digit(text[i]) || (i > 0 && is_ascii_digit(text[i - 1]))) continue;
    if (auto target = six_numbers_at(text, i)) return target;
  }
  return std::nullopt;
}

std::optional<int> parse_epsv_reply(std::string_view text) {
  const std::size_t open = text.find('(');
  // Three delimiters and at least one more character must follow the parenthesis, which keeps the
  // fixed indexes below within the text.
  if (open == std::string_view::npos || open + 4 >= text.size()) return std::nullopt;
  const char delim = text[open + 1];
  if (delim < 33 || delim > 126 || is_ascii_digit(delim)) return std::nullopt;
  if (text[open + 2] != delim || text[open + 3] != delim) return std::nullopt;
  std::size_t pos = open + 4;
  auto port = read_number(text, pos, 5);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  if (pos + 1 >= text.size() || text[pos] != delim || text[pos + 1] != ')') return std::nullopt;
  return static_cast<int>(*port);
}

std::string eprt_argument(std::string_view address, bool ipv6, int port) {
  std::string arg = ipv6 ? "|2|" : "|1|";
  arg.append(address);
  arg += '|';
  arg += std::to_string(port);
  arg += '|';
  return arg;
}

std::string port_argument(std::string_view ipv4_address, int port) {
  in_addr addr{};
  const std::string text(ipv4_address);
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return {};
  // s_addr is in network byte order, so its bytes in memory follow the dotted order on any host.
  const auto* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
  std::string arg;
  for (int i = 0; i < 4; ++i) {
    arg += std::to_string(b[i]);
    arg += ',';
  }
  arg += std::to_string((port >> 8) & 0xff);
  arg += ',';
  arg += std::to_string(port & 0xff);
  return arg;
}

std::optional<int64_t> parse_size_reply(std::string_view text) {
  text = trim_blanks(text);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports overflow through ec but accepts a minus sign, hence the separate test.
  // "1234 bytes" gives 1234, while "1234x" fails on the next line.
  if (ec != std::errc() || value < 0) return std::nullopt;
  // Some servers add words after the number; the number must stand alone.
  if (end != text.data() + text.size() && !is_blank(*end)) return std::nullopt;
  return value;
}

std::optional<int64_t> parse_mdtm_reply(std::string_view text) {
  text = trim_blanks(text);
  if (text.size() < 14) return std::nullopt;
  for (int i = 0; i < 14; ++i) {
    if (!is_ascii_digit(text[i])) return std::nullopt;
  }
  // A fifteenth digit is refused, since the fields could then be misaligned. A fraction after '.'
  // is accepted and ignored.
  if (text.size() > 14 && text[14] != '.' && !is_blank(text[14])) return std::nullopt;
  auto field = [&](int from, int length) {
    int v = 0;
    for (int i = from; i < from + length; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int year = field(0, 4), month = field(4, 2), day = field(6, 2);
  const int hour = field(8, 2), minute = field(10, 2), second = field(12, 2);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return std::nullopt;
  // kDays allows 29 days in February, so common years are sorted out here: 2000 passes, 2100 does
  // not. The next line lets second 60 through for leap seconds.
  if (month == 2 && day == 29 && !((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return utc_seconds(year, month, day, hour, minute, second);
}

}  // namespace zarn::ftp
