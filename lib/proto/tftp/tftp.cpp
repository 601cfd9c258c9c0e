#include "proto/tftp/tftp.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/transfer.h"
#include "net/connector.h"
#include "net/udp.h"
#include "proto/tftp/negotiation.h"
#include "proto/tftp/netascii.h"
#include "proto/tftp/packet.h"
#include "util/strings.h"
#include "util/url.h"

namespace zarn {

namespace tftp {

namespace {

// Retransmission: the first resend after a second, then twice as long each
// time up to this cap, for as long as the patience for one answer lasts.
constexpr long kFirstResendMs = 1000;
constexpr long kMaxResendMs = 8000;
// Patience for one answer when no connect time-out is set.
constexpr long kDefaultPatienceMs = 60000;
constexpr int kTimeoutOptionSeconds = 1;

bool same_address(const net::Address& a, const net::Address& b) {
  return a.port() == b.port() && a.ip() == b.ip();
}

// What the URL asks for: the file and the transfer mode. A ";mode=" suffix
// (RFC 3617) picks the mode; ZARNOPT_TRANSFERTEXT asks for netascii too.
struct Target {
  std::string filename;
  bool netascii = false;
};

ZARNcode target_of(Transfer& t, Target& out) {
  std::string_view path = t.url.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  out.netascii = t.opts.transfertext;
  size_t semicolon = path.rfind(';');
  if (semicolon != std::string_view::npos && istarts_with(path.substr(semicolon), ";mode=")) {
    std::string_view mode = path.substr(semicolon + 6);
    if (iequals(mode, "netascii")) {
      out.netascii = true;
    } else if (!iequals(mode, "octet")) {
      return t.failf(ZARNE_TFTP_ILLEGAL, "Unknown TFTP transfer mode '%.*s'",
                     static_cast<int>(mode.size()), mode.data());
    }
    path = path.substr(0, semicolon);
  }
  if (!percent_decode(path, out.filename))
    return t.failf(ZARNE_URL_MALFORMAT, "Malformed percent-encoding in the TFTP file name");
  if (out.filename.empty()) return t.failf(ZARNE_URL_MALFORMAT, "The TFTP URL names no file");
  if (out.filename.find('\0') != std::string::npos)
    return t.failf(ZARNE_URL_MALFORMAT, "The TFTP file name holds a NUL byte");
  return ZARNE_OK;
}

// One lock-step transfer with the server: sends a packet, waits for the
// answer the protocol expects, resends with back-off, and keeps strangers
// out of the conversation.
class Exchange {
 public:
  Exchange(Transfer& t, net::UdpSocket& socket)
      : t_(t), socket_(socket), buffer_(kHeaderSize + kMaxBlockSize + 1) {
    long budget = t.opts.connecttimeout_ms > 0 ? t.opts.connecttimeout_ms : kDefaultPatienceMs;
    patience_ms_ = budget;
  }

  // Sends `packet` to the server's transfer port (its first answer tells
  // it; until then the port of the URL) and remembers it for resending.
  ZARNcode send(std::string packet) {
    last_sent_ = std::move(packet);
    return transmit();
  }
  // Sends `packet` once without making it the one to resend (an ERROR).
  ZARNcode send_once(const std::string& packet) {
    return socket_.send_to(t_, peer(), packet.data(), packet.size());
  }
  // Sends the remembered packet again.
  ZARNcode resend() { return transmit(); }
  // A new request starts a new transfer: the server answers from a new port.
  void forget_peer() { peer_known_ = false; }

  // The next well-formed packet from the server's transfer port, resending
  // the last packet sent whenever the server stays quiet. Fails with 28
  // when the patience for one answer runs out.
  ZARNcode next(Packet& out) {
    Deadline give_up = Deadline::after_ms(patience_ms_);
    long interval = kFirstResendMs;
    Deadline resend_at = Deadline::after_ms(interval);
    for (;;) {
      size_t got = 0;
      net::Address from;
      bool timed_out = false;
      long wait = std::min(resend_at.remaining_ms(), give_up.remaining_ms());
      if (ZARNcode rc = socket_.receive(t_, buffer_.data(), buffer_.size(), wait, got, from,
                                        timed_out)) {
        return rc;
      }
      if (timed_out) {
        if (give_up.expired()) {
          return t_.failf(ZARNE_OPERATION_TIMEDOUT,
                          "TFTP server %s did not answer within %ld ms",
                          socket_.server().ip().c_str(), patience_ms_);
        }
        interval = std::min(interval * 2, kMaxResendMs);
        resend_at = Deadline::after_ms(interval);
        t_.infof("No answer from the TFTP server; sending again");
        if (ZARNcode rc = transmit()) return rc;
        continue;
      }
      if (ZARNcode rc = admit(from)) {
        if (rc == ZARNE_AGAIN) continue;
        return rc;
      }
      if (parse_packet(std::string_view(buffer_.data(), got), out)) return ZARNE_OK;
      t_.infof("Ignoring a malformed TFTP packet of %zu bytes", got);
    }
  }

 private:
  const net::Address& peer() const { return peer_known_ ? peer_ : socket_.server(); }

  ZARNcode transmit() { return socket_.send_to(t_, peer(), last_sent_.data(), last_sent_.size()); }

  // The first answer fixes the server's transfer id (its port). Packets from
  // anywhere else get an ERROR 5 and are otherwise ignored (ZARNE_AGAIN).
  ZARNcode admit(const net::Address& from) {
    if (!peer_known_ && from.ip() == socket_.server().ip()) {
      peer_ = from;
      peer_known_ = true;
      return ZARNE_OK;
    }
    if (peer_known_ && same_address(from, peer_)) return ZARNE_OK;
    t_.infof("Ignoring a TFTP packet from %s port %d, not the server's transfer port",
             from.ip().c_str(), from.port());
    std::string error = build_error(kUnknownTransferId, "Unknown transfer ID");
    if (ZARNcode rc = socket_.send_to(t_, from, error.data(), error.size())) return rc;
    return ZARNE_AGAIN;
  }

  Transfer& t_;
  net::UdpSocket& socket_;
  std::vector<char> buffer_;
  std::string last_sent_;
  net::Address peer_;
  bool peer_known_ = false;
  long patience_ms_;
};

ZARNcode server_error(Transfer& t, const Packet& packet) {
  std::string message;
  for (char c : packet.message) message += (c >= ' ' && c != 0x7f) ? c : '?';
  return t.failf(error_result(packet.error_code), "TFTP server error %u: %s",
                 static_cast<unsigned>(packet.error_code), message.c_str());
}

// The block size to ask for; 0 when the default applies or the option is
// outside what the protocol allows.
size_t wanted_block_size(const Transfer& t) {
  long size = t.opts.tftp_blksize;
  if (size == static_cast<long>(kDefaultBlockSize) || size < static_cast<long>(kMinBlockSize) ||
      size > static_cast<long>(kMaxBlockSize)) {
    return 0;
  }
  return static_cast<size_t>(size);
}

class Engine {
 public:
  Engine(Transfer& t, net::UdpSocket& socket, Target target)
      : t_(t), exchange_(t, socket), target_(std::move(target)) {}

  ZARNcode download() {
    // In netascii the size on the wire is not the local size, and servers
    // refuse to count it: no tsize then.
    std::optional<int64_t> size_query;
    if (!target_.netascii) size_query = 0;
    asked_ = AskedOptions{wanted_block_size(t_), size_query, kTimeoutOptionSeconds};
    if (ZARNcode rc = request(Opcode::rrq)) return rc;
    Packet packet;
    uint16_t expected = 1;
    for (;;) {
      if (ZARNcode rc = exchange_.next(packet)) return rc;
      switch (packet.opcode) {
        case Opcode::error:
          if (may_retry_plain(packet)) {
            if (ZARNcode rc = retry_plain(Opcode::rrq)) return rc;
            t_.set_download_total(-1);
            break;
          }
          return server_error(t_, packet);
        case Opcode::oack:
          if (expected != 1 || options_settled_) break;  // a late copy
          if (ZARNcode rc = take_oack(packet)) return rc;
          if (granted_.tsize) t_.set_download_total(*granted_.tsize);
          if (ZARNcode rc = exchange_.send(build_ack(0))) return rc;
          break;
        case Opcode::data: {
          if (packet.block != expected) {
            // The copy of the block before: our ACK may have been lost.
            if (packet.block == static_cast<uint16_t>(expected - 1)) {
              if (ZARNcode rc = exchange_.resend()) return rc;
            }
            break;
          }
          options_settled_ = true;
          if (packet.payload.size() > granted_.blksize) {
            exchange_.send_once(build_error(kIllegalOperation, "Block larger than agreed"));
            return t_.failf(ZARNE_TFTP_ILLEGAL, "TFTP block %u has %zu bytes, more than the %zu agreed",
                            packet.block, packet.payload.size(), granted_.blksize);
          }
          if (expected == 1) t_.mark_starttransfer();
          if (ZARNcode rc = deliver(packet.payload)) {
            exchange_.send_once(build_error(kDiskFull, "Cannot store the data"));
            return rc;
          }
          if (ZARNcode rc = exchange_.send(build_ack(packet.block))) return rc;
          if (packet.payload.size() < granted_.blksize) return finish_download();
          ++expected;
          break;
        }
        default:
          break;  // an ACK means nothing to a reader
      }
    }
  }

  ZARNcode upload() {
    std::optional<int64_t> size;
    if (t_.opts.infilesize >= 0) {
      size = t_.opts.infilesize;
      if (!target_.netascii) t_.set_upload_total(*size);
    }
    asked_ = AskedOptions{wanted_block_size(t_), target_.netascii ? std::nullopt : size,
                          kTimeoutOptionSeconds};
    if (ZARNcode rc = request(Opcode::wrq)) return rc;
    Packet packet;
    uint16_t block = 0;  // the block whose ACK we wait for
    bool last_sent = false;
    for (;;) {
      if (ZARNcode rc = exchange_.next(packet)) return rc;
      if (packet.opcode == Opcode::error) {
        if (block == 0 && may_retry_plain(packet)) {
          if (ZARNcode rc = retry_plain(Opcode::wrq)) return rc;
          continue;
        }
        return server_error(t_, packet);
      }
      if (packet.opcode == Opcode::oack && block == 0 && !options_settled_) {
        if (ZARNcode rc = take_oack(packet)) return rc;
      } else if (packet.opcode != Opcode::ack || packet.block != block) {
        continue;  // a duplicate ACK: resending on it would double every packet after
      }
      options_settled_ = true;
      if (block > 0) t_.count_upload(sent_payload_);
      if (last_sent) return ZARNE_OK;
      std::string payload;
      if (ZARNcode rc = next_block(payload)) {
        exchange_.send_once(build_error(kNotDefined, "Upload aborted"));
        return rc;
      }
      last_sent = payload.size() < granted_.blksize;
      sent_payload_ = payload.size();
      ++block;
      t_.debug(ZARNINFO_DATA_OUT, payload.data(), payload.size());
      if (ZARNcode rc = exchange_.send(build_data(block, payload))) return rc;
    }
  }

 private:
  ZARNcode request(Opcode opcode) {
    const char* mode = target_.netascii ? "netascii" : "octet";
    t_.infof("%s '%s' in %s mode", opcode == Opcode::rrq ? "Reading" : "Writing",
             target_.filename.c_str(), mode);
    t_.mark_pretransfer();
    return exchange_.send(build_request(opcode, target_.filename, mode, request_options(asked_)));
  }

  // A server may refuse the options with ERROR 8 instead of leaving out
  // what it does not support (RFC 2347); the plain request is then asked
  // once more, without any.
  bool may_retry_plain(const Packet& error) const {
    return error.error_code == kOptionRefused && !options_settled_ && !oack_seen_ &&
           !request_options(asked_).empty();
  }

  ZARNcode retry_plain(Opcode opcode) {
    t_.infof("The TFTP server refused the options; asking again without them");
    asked_ = AskedOptions{};
    granted_ = Granted{};
    exchange_.forget_peer();
    return request(opcode);
  }

  ZARNcode take_oack(const Packet& packet) {
    oack_seen_ = true;
    std::string reason;
    if (!accept_oack(asked_, packet.options, granted_, reason)) {
      exchange_.send_once(build_error(kOptionRefused, reason));
      return t_.failf(ZARNE_TFTP_ILLEGAL, "TFTP server's option answer refused: %s",
                      reason.c_str());
    }
    t_.infof("TFTP block size %zu", granted_.blksize);
    return ZARNE_OK;
  }

  ZARNcode deliver(std::string_view payload) {
    t_.debug(ZARNINFO_DATA_IN, payload.data(), payload.size());
    if (!target_.netascii) return t_.deliver_body(payload.data(), payload.size());
    text_.clear();
    decoder_.decode(payload, text_);
    return text_.empty() ? ZARNE_OK : t_.deliver_body(text_.data(), text_.size());
  }

  ZARNcode finish_download() {
    if (!target_.netascii) return ZARNE_OK;
    text_.clear();
    decoder_.finish(text_);
    return text_.empty() ? ZARNE_OK : t_.deliver_body(text_.data(), text_.size());
  }

  // The next block's payload: a whole block, or less at the end of the data.
  ZARNcode next_block(std::string& payload) {
    chunk_.resize(std::max<size_t>(granted_.blksize, kDefaultBlockSize));
    while (pending_.size() < granted_.blksize && !source_done_) {
      size_t got = 0;
      ZARNcode rc = t_.read_upload(chunk_.data(), chunk_.size(), got);
      if (rc == ZARNE_AGAIN) {
        if ((rc = t_.idle(50))) return rc;
        t_.pause.send = false;
        continue;
      }
      if (rc) return rc;
      if (got == 0) {
        source_done_ = true;
      } else if (target_.netascii) {
        netascii_encode(std::string_view(chunk_.data(), got), pending_);
      } else {
        pending_.append(chunk_.data(), got);
      }
    }
    size_t take = std::min(pending_.size(), granted_.blksize);
    payload.assign(pending_, 0, take);
    pending_.erase(0, take);
    return ZARNE_OK;
  }

  Transfer& t_;
  Exchange exchange_;
  Target target_;
  AskedOptions asked_;
  Granted granted_;
  bool options_settled_ = false;   // the first block went through: options are final
  bool oack_seen_ = false;
  NetasciiDecoder decoder_;
  std::string text_;
  std::vector<char> chunk_;        // what the read function fills
  std::string pending_;            // upload bytes read (and converted) but not yet sent
  bool source_done_ = false;
  size_t sent_payload_ = 0;
};

ZARNcode perform(const ProtocolHandler& self, Transfer& t) {
  Target target;
  if (ZARNcode rc = target_of(t, target)) return rc;
  net::Endpoint endpoint;
  if (ZARNcode rc = net::endpoint_for(t, self, endpoint)) return rc;
  std::unique_ptr<net::UdpSocket> socket;
  if (ZARNcode rc = net::UdpSocket::open(t, endpoint.host, endpoint.port, socket)) return rc;
  Engine engine(t, *socket, std::move(target));
  return t.opts.upload ? engine.upload() : engine.download();
}

}  // namespace

}  // namespace tftp

const ProtocolHandler tftp_handler = {"tftp", ZARNPROTO_TFTP, 69, 0, tftp::perform, nullptr};

}  // namespace zarn
