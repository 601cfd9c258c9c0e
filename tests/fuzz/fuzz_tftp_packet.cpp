// Any datagram through the packet reader, and whatever it accepts as an
// OACK through the negotiation check; the payload through netascii.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/tftp/negotiation.h"
#include "proto/tftp/netascii.h"
#include "proto/tftp/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn::tftp;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Packet packet;
  if (!parse_packet(bytes, packet)) return 0;
  if (packet.opcode == Opcode::oack) {
    Granted granted;
    std::string reason;
    accept_oack({kMaxBlockSize, 0, 5}, packet.options, granted, reason);
  }
  if (packet.opcode == Opcode::data) {
    NetasciiDecoder decoder;
    std::string local, wire;
    size_t half = packet.payload.size() / 2;
    decoder.decode(packet.payload.substr(0, half), local);
    decoder.decode(packet.payload.substr(half), local);
    decoder.finish(local);
    netascii_encode(local, wire);
    if (wire.size() < local.size()) __builtin_trap();
  }
  return 0;
}
