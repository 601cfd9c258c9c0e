/*
 * Converts between LF text and the CR LF, CR NUL wire form; the decoder carries a CR across calls,
 * so blocks must come in order.
 */
#include "proto/tftp/netascii.h"

namespace zarn::tftp {

void NetasciiDecoder::decode(std::string_view wire, std::string& out) {
  out.reserve(out.size() + wire.size() + 1);
  for (char c : wire) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        out += '\n';
        continue;
      }
      // c still goes through the test below: CR CR LF gives a CR, then holds the second.
      out += '\r';
      if (c == '\0') continue;  // CR NUL: the CR itself
    }
    if (c == '\r') {
      pending_cr_ = true;
    } else {
      out += c;
    }
  }
}

void NetasciiDecoder::finish(std::string& out) {
  if (pending_cr_) out += '\r';
  pending_cr_ = false;
}

void netascii_encode(std::string_view local, std::string& out) {
  out.reserve(out.size() + local.size() + local.size() / 16);
  for (char c : local) {
    if (c == '\n') {
      out += "\r\n";
    } else if (c == '\r') {
      out += '\r';
      out += '\0';
    } else {
      out += c;
    }
  }
}

}  // namespace zarn::tftp
