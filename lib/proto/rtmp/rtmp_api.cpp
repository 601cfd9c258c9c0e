/*
 * Loads librtmp once for the process and passes its log messages to the transfer they belong to.
 * rtmp_api() binds the functions and installs take_message() as the log callback, which finds its
 * target through a per-thread pointer that MessageCapture and its Here set and restore.
 */
#include "proto/rtmp/rtmp_api.h"

#include <cstdio>
#include <mutex>

#include "core/transfer.h"
#include "util/lazy_library.h"

namespace zarn::rtmp {
namespace {

// Null when nothing is capturing on this thread; take_message() then drops the message.
thread_local MessageCapture* current_capture = nullptr;

}  // namespace

void take_message(int level, const char* format, va_list args) {
  MessageCapture* capture = current_capture;
  if (!capture || level > RTMP_LOGINFO) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  if (level <= RTMP_LOGERROR) capture->last_error_ = text;
  if (std::this_thread::get_id() == capture->owner_)
    capture->t_.infof("librtmp: %s", text);
  else
    capture->held_.emplace_back(text);  // the transfer's callbacks are not ours to call here
}

const RtmpApi& rtmp_api() {
  static std::once_flag once;
  static RtmpApi api;
  // One attempt per process: later callers get the same table, and a failed load stays failed.
  std::call_once(once, [] {
    LazyLibrary lib("librtmp.so.1");
    bool bound = lib.open() && lib.bind("RTMP_Alloc", api.alloc) && lib.bind("RTMP_Init", api.init) &&
                 lib.bind("RTMP_Free", api.free) && lib.bind("RTMP_Close", api.close) &&
                 lib.bind("RTMP_SetupURL", api.setup_url) &&
                 lib.bind("RTMP_EnableWrite", api.enable_write) &&
                 lib.bind("RTMP_Connect1", api.connect1) &&
                 lib.bind("RTMP_ConnectStream", api.connect_stream) &&
                 lib.bind("RTMP_Read", api.read) && lib.bind("RTMP_Write", api.write) &&
                 lib.bind("RTMP_IsTimedout", api.is_timed_out) &&
                 lib.bind("RTMP_LogSetCallback", api.log_set_callback);
    if (!bound) {
      api.unavailable = lib.error();
      return;
    }
    // Set once: from here on librtmp prints nothing itself.
    api.log_set_callback(&take_message);
  });
  return api;
}

// Captures nest like a stack, so they have to end in the reverse order of their making, on the
// thread that made them.
MessageCapture::MessageCapture(Transfer& t)
    : t_(t), owner_(std::this_thread::get_id()), outer_(current_capture) {
  current_capture = this;
}

MessageCapture::~MessageCapture() { current_capture = outer_; }

MessageCapture::Here::Here(MessageCapture& capture) : outer_(current_capture) {
  current_capture = &capture;
}

MessageCapture::Here::~Here() { current_capture = outer_; }

// Call it on the owner's thread after the blocking call has returned, as held_ has no lock.
void MessageCapture::flush() {
  for (const std::string& text : held_) t_.infof("librtmp: %s", text.c_str());
  held_.clear();
}

}  // namespace zarn::rtmp
