// The TELNET protocol side of a connection, without the connection: reads
// the server's byte stream (commands may be split across reads anywhere),
// keeps the option states with the Q method of RFC 1143 so negotiation
// cannot loop, and writes the answers the server is owed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/telnet/settings.h"

namespace zarn::telnet {

// Bytes of the protocol (RFC 854, 855, 1091, 1096, 1572).
enum Byte : uint8_t {
  kSE = 240, kNOP = 241, kSB = 250, kWILL = 251, kWONT = 252, kDO = 253, kDONT = 254, kIAC = 255,
};
enum Option : uint8_t {
  kBinary = 0, kEcho = 1, kSuppressGoAhead = 3, kTerminalType = 24, kDisplayLocation = 35,
  kNewEnvironment = 39,
};
enum SubCommand : uint8_t { kIS = 0, kSEND = 1 };
enum EnvironmentByte : uint8_t { kVAR = 0, kVALUE = 1, kESC = 2, kUSERVAR = 3 };

// One side of one option, RFC 1143's states and queue bit.
enum class OptionState : uint8_t { no, yes, want_no, want_yes };

class Session {
 public:
  explicit Session(Settings settings);

  // Takes bytes from the server. Data for the user goes to `data` (IAC IAC
  // as one 0xFF), answers to send back go to `reply`.
  void receive(std::string_view bytes, std::string& data, std::string& reply);

  // Our own requests to turn an option on or off, on our side (WILL/WONT)
  // or the server's (DO/DONT). Nothing is sent when nothing would change.
  void request_local(uint8_t option, bool enable, std::string& reply);
  void request_remote(uint8_t option, bool enable, std::string& reply);

  OptionState local(uint8_t option) const { return us_[option].state; }
  OptionState remote(uint8_t option) const { return him_[option].state; }

 private:
  struct Side {
    OptionState state = OptionState::no;
    bool queued_opposite = false;
  };
  enum class Parse : uint8_t { data, iac, command, sub, sub_iac };

  bool accept_local(uint8_t option) const;
  bool accept_remote(uint8_t option) const;
  // Peer said it will (or will not) do `option`, or asked us to.
  void on_enable_offer(Side& side, bool acceptable, uint8_t option, uint8_t yes, uint8_t no,
                       std::string& reply);
  void on_disable_offer(Side& side, uint8_t option, uint8_t yes, uint8_t no, std::string& reply);
  void request(Side& side, uint8_t option, bool enable, uint8_t yes, uint8_t no,
               std::string& reply);
  void on_command(uint8_t command, uint8_t option, std::string& reply);
  void on_subnegotiation(std::string& reply);
  void answer_environment(std::string_view asked, std::string& reply) const;

  Settings settings_;
  std::array<Side, 256> us_{};
  std::array<Side, 256> him_{};
  Parse parse_ = Parse::data;
  uint8_t command_ = 0;
  std::string sub_;            // option byte and parameters of an SB
  bool sub_overflow_ = false;
};

// User data to the server: every 0xFF doubled.
void escape_data(std::string_view bytes, std::string& out);

}  // namespace zarn::telnet
