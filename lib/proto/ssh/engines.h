// What the SCP and SFTP engines share: the run of one URL over a logged-in
// session, and the pieces both transfer loops use.
#pragma once

#include <zarn/zarn.h>

#include <chrono>

#include "proto/ssh/remote_path.h"
#include "proto/ssh/session.h"

namespace zarn {
class Transfer;
}

namespace zarn::ssh {

ZARNcode sftp_transfer(Transfer& t, Session& session, const RemotePath& remote);
ZARNcode scp_transfer(Transfer& t, Session& session, const RemotePath& remote);

// Keeps the meter, the low-speed check and the overall time-out going while
// data flows without waits, and holds off for the rate limits.
class FlowControl {
 public:
  explicit FlowControl(Transfer& t) : t_(t) {}
  // Before receiving more.
  ZARNcode before_receive();
  // Before sending more.
  ZARNcode before_send();
  // How much to receive or send at once: `full`, or under a rate limit the
  // transfer's buffer size, so that the bytes flow evenly instead of in
  // bursts followed by long holds.
  size_t receive_chunk(size_t full) const;
  size_t send_chunk(size_t full) const;

 private:
  ZARNcode tick_when_due();
  Transfer& t_;
  std::chrono::steady_clock::time_point last_tick_{};
};

// The read and write size of the transfer loops: large, because libssh2
// keeps as many SFTP requests in flight as the buffer spans.
inline constexpr size_t kTransferBufferBytes = 1024 * 1024;

}  // namespace zarn::ssh
