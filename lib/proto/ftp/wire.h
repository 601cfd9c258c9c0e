// Small pieces of the FTP dialogue as pure text functions: the passive
// replies, the active-mode arguments, and the SIZE and MDTM answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::ftp {

struct PassiveTarget {
  std::string address;  // dotted IPv4 text from a 227 reply; empty from 229
  int port = 0;
};

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the six numbers are
// taken from the first place in the text where they appear, with or
// without the parentheses some servers leave out.
std::optional<PassiveTarget> parse_pasv_reply(std::string_view text);

// "229 Entering Extended Passive Mode (|||port|)": any printable
// delimiter, used the same four times.
std::optional<int> parse_epsv_reply(std::string_view text);

// The EPRT argument: "|1|192.0.2.1|5000|" or "|2|::1|5000|".
std::string eprt_argument(std::string_view address, bool ipv6, int port);
// The PORT argument: "192,0,2,1,19,136"; empty when `address` is not IPv4.
std::string port_argument(std::string_view ipv4_address, int port);

// The size in "213 1234" (text after the code); nothing for other text.
std::optional<int64_t> parse_size_reply(std::string_view text);
// The time in "213 20240131235959" (optionally with ".sss"), UTC seconds.
std::optional<int64_t> parse_mdtm_reply(std::string_view text);

}  // namespace zarn::ftp
