/*
 * Splits an address setting into a host part and a port part, then checks the ports. Brackets are
 * tried first; without them a colon separates a port only if it is the sole one, which leaves a
 * bare IPv6 address whole. Anything malformed gives no result instead of a partly filled one.
 */
#include "proto/ftp/active_spec.h"

#include <charconv>

namespace zarn::ftp {

namespace {

std::optional<int> port_number(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows up in `ec` and trailing characters in `end`, so "80x" fails.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

bool parse_ports(std::string_view text, ActiveSpec& spec) {
  const std::size_t dash = text.find('-');
  auto low = port_number(text.substr(0, dash));
  if (!low) return false;
  // A single port becomes a range of one: "2000" gives low and high 2000.
  auto high = dash == std::string_view::npos ? low : port_number(text.substr(dash + 1));
  if (!high || *high < *low) return false;
  spec.port_low = *low;
  spec.port_high = *high;
  return true;
}

}  // namespace

std::optional<ActiveSpec> parse_active_spec(std::string_view text) {
  ActiveSpec spec;
  std::string_view host = text;
  std::string_view ports;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      ports = rest.substr(1);
      if (ports.empty()) return std::nullopt;
    }
  } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos &&
                                                       text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    ports = text.substr(colon + 1);
    if (ports.empty()) return std::nullopt;
  }
  // An empty host, as in ":2000", leaves `where` empty just as "-" does.
  if (host != "-") spec.where = std::string(host);
  if (!ports.empty() && !parse_ports(ports, spec)) return std::nullopt;
  return spec;
}

}  // namespace zarn::ftp
