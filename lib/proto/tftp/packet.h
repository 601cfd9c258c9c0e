// TFTP packets: building requests, data, acknowledgements and errors, and
// reading whatever arrives. Pure functions of bytes; the engine owns the socket.
#pragma once

#include <zarn/zarn.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::tftp {

enum class Opcode : uint16_t { rrq = 1, wrq = 2, data = 3, ack = 4, error = 5, oack = 6 };

// Error codes of the protocol (RFC 1350 and, for 8, RFC 2347).
enum ErrorCode : uint16_t {
  kNotDefined = 0,
  kFileNotFound = 1,
  kAccessViolation = 2,
  kDiskFull = 3,
  kIllegalOperation = 4,
  kUnknownTransferId = 5,
  kFileExists = 6,
  kNoSuchUser = 7,
  kOptionRefused = 8,
};

constexpr size_t kDefaultBlockSize = 512;
constexpr size_t kMinBlockSize = 8;
constexpr size_t kMaxBlockSize = 65464;
constexpr size_t kHeaderSize = 4;  // opcode and block number (or error code)

using OptionList = std::vector<std::pair<std::string, std::string>>;

// A packet as read from the wire. Views point into the received buffer.
struct Packet {
  Opcode opcode = Opcode::error;
  uint16_t block = 0;          // DATA, ACK
  std::string_view payload;    // DATA
  uint16_t error_code = 0;     // ERROR
  std::string_view message;    // ERROR
  OptionList options;          // OACK, names in lower case
};

// Reads one datagram. False when it is no well-formed packet of a kind a
// client can receive (DATA, ACK, ERROR, OACK).
bool parse_packet(std::string_view datagram, Packet& out);

// RRQ or WRQ: file name, mode ("octet" or "netascii") and options.
std::string build_request(Opcode opcode, std::string_view filename, std::string_view mode,
                          const OptionList& options);
std::string build_ack(uint16_t block);
std::string build_data(uint16_t block, std::string_view payload);
std::string build_error(uint16_t code, std::string_view message);

// The result a server's ERROR code stands for.
ZARNcode error_result(uint16_t code);

}  // namespace zarn::tftp
