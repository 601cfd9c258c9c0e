/*
 * Turns datagrams into Packet values and builds the outgoing ones, with 16-bit numbers high byte
 * first and text fields ended by NUL. Parsing checks the length before it reads a number, then
 * fills the fields that belong to the opcode. Payload and message stay views into the datagram and
 * hold only until that buffer is reused, while OACK options are copied.
 */
#include "proto/tftp/packet.h"

#include "util/strings.h"

namespace zarn::tftp {

namespace {

uint16_t read_u16(std::string_view bytes, size_t at) {
  // The casts keep a byte of 0x80 or more from being sign-extended into the high half: 01 80 reads
  // as 384. The caller makes sure that at + 1 is in range.
  return static_cast<uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                               static_cast<unsigned char>(bytes[at + 1]));
}

void append_u16(std::string& out, uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

void append_field(std::string& out, std::string_view text) {
  out += text;
  out += '\0';
}

// OACK body: name NUL value NUL, repeated. Every field must be terminated.
bool parse_options(std::string_view body, OptionList& out) {
  while (!body.empty()) {
    size_t name_end = body.find('\0');
    // An empty name is refused, an empty value is not. For "blksize" NUL "1428" NUL, name_end is 7
    // and value_end 12, so the value takes 12 - 7 - 1 = 4 bytes and 13 are dropped.
    if (name_end == std::string_view::npos || name_end == 0) return false;
    size_t value_end = body.find('\0', name_end + 1);
    if (value_end == std::string_view::npos) return false;
    out.emplace_back(ascii_lower(body.substr(0, name_end)),
                     std::string(body.substr(name_end + 1, value_end - name_end - 1)));
    body.remove_prefix(value_end + 1);
  }
  return true;
}

}  // namespace

bool parse_packet(std::string_view datagram, Packet& out) {
  // The engine reuses one Packet, so options and views of the datagram before must go first.
  out = Packet{};
  if (datagram.size() < 2) return false;
  uint16_t opcode = read_u16(datagram, 0);
  std::string_view rest = datagram.substr(2);
  // OACK carries no number after its opcode; the others do.
  if (opcode != static_cast<uint16_t>(Opcode::oack) && datagram.size() < kHeaderSize) return false;
  switch (opcode) {
    case static_cast<uint16_t>(Opcode::data):
      out.opcode = Opcode::data;
      out.block = read_u16(datagram, 2);
      // A datagram of just the header gives an empty payload, which is a valid last block.
      out.payload = datagram.substr(kHeaderSize);
      return true;
    case static_cast<uint16_t>(Opcode::ack):
      out.opcode = Opcode::ack;
      out.block = read_u16(datagram, 2);
      return true;
    case static_cast<uint16_t>(Opcode::error): {
      out.opcode = Opcode::error;
      out.error_code = read_u16(datagram, 2);
      std::string_view message = datagram.substr(kHeaderSize);
      size_t nul = message.find('\0');
      // A message without its closing NUL is still accepted, up to the end of the datagram.
      out.message = nul == std::string_view::npos ? message : message.substr(0, nul);
      return true;
    }
    case static_cast<uint16_t>(Opcode::oack):
      out.opcode = Opcode::oack;
      return parse_options(rest, out.options);
    default:
      return false;
  }
}

std::string build_request(Opcode opcode, std::string_view filename, std::string_view mode,
                          const OptionList& options) {
  std::string out;
  append_u16(out, static_cast<uint16_t>(opcode));
  append_field(out, filename);
  append_field(out, mode);
  for (const auto& [name, value] : options) {
    append_field(out, name);
    append_field(out, value);
  }
  return out;
}

std::string build_ack(uint16_t block) {
  std::string out;
  append_u16(out, static_cast<uint16_t>(Opcode::ack));
  append_u16(out, block);
  return out;
}

std::string build_data(uint16_t block, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  append_u16(out, static_cast<uint16_t>(Opcode::data));
  append_u16(out, block);
  out += payload;
  return out;
}

std::string build_error(uint16_t code, std::string_view message) {
  std::string out;
  append_u16(out, static_cast<uint16_t>(Opcode::error));
  append_u16(out, code);
  append_field(out, message);
  return out;
}

// The code comes straight from the wire and may lie outside ErrorCode; such values take the
// default.
ZARNcode error_result(uint16_t code) {
  switch (code) {
    case kFileNotFound: return ZARNE_TFTP_NOTFOUND;
    case kAccessViolation: return ZARNE_TFTP_PERM;
    case kDiskFull: return ZARNE_REMOTE_DISK_FULL;
    case kUnknownTransferId: return ZARNE_TFTP_UNKNOWNID;
    case kFileExists: return ZARNE_REMOTE_FILE_EXISTS;
    case kNoSuchUser: return ZARNE_TFTP_NOSUCHUSER;
    default: return ZARNE_TFTP_ILLEGAL;  // illegal operation, refused option, undefined
  }
}

}  // namespace zarn::tftp
