// librtmp, opened the first time an RTMP URL is fetched. Its messages are
// routed to the transfer that is running on this thread instead of being
// printed on the process's standard error.
#pragma once

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <string>
#include <thread>
#include <vector>

namespace zarn {
class Transfer;
}

namespace zarn::rtmp {

struct RtmpApi {
  decltype(&::RTMP_Alloc) alloc = nullptr;
  decltype(&::RTMP_Init) init = nullptr;
  decltype(&::RTMP_Free) free = nullptr;
  decltype(&::RTMP_Close) close = nullptr;
  decltype(&::RTMP_SetupURL) setup_url = nullptr;
  decltype(&::RTMP_EnableWrite) enable_write = nullptr;
  decltype(&::RTMP_Connect1) connect1 = nullptr;
  decltype(&::RTMP_ConnectStream) connect_stream = nullptr;
  decltype(&::RTMP_Read) read = nullptr;
  decltype(&::RTMP_Write) write = nullptr;
  decltype(&::RTMP_IsTimedout) is_timed_out = nullptr;
  decltype(&::RTMP_LogSetCallback) log_set_callback = nullptr;
  std::string unavailable;  // why it cannot be used; empty when loaded
};

const RtmpApi& rtmp_api();

// While one lives, librtmp's messages on this thread go to `t`'s debug
// stream, and the last error it reported is kept for the failure message.
// Messages taken on another thread (librtmp running on a worker, see
// Transfer::run_blocking) wait in the capture until flush() passes them on
// from the transfer's own thread.
class MessageCapture {
 public:
  explicit MessageCapture(Transfer& t);
  ~MessageCapture();
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  // Makes the capture take librtmp's messages on the current thread too.
  class Here {
   public:
    explicit Here(MessageCapture& capture);
    ~Here();
    Here(const Here&) = delete;
    Here& operator=(const Here&) = delete;

   private:
    MessageCapture* outer_;
  };

  // librtmp's last error text, without its "ERROR: " prefix; empty if none.
  const std::string& last_error() const { return last_error_; }
  // Hands the messages taken on other threads to the transfer's stream.
  void flush();

 private:
  friend void take_message(int level, const char* format, va_list args);
  Transfer& t_;
  std::thread::id owner_;
  std::string last_error_;
  std::vector<std::string> held_;
  MessageCapture* outer_;
};

}  // namespace zarn::rtmp
