// Reading one RTSP reply (RFC 2326): the head, built like HTTP's with an
// "RTSP/1.0" status line, then a body of exactly Content-Length bytes.
// Binary frames that interleave RTP over the connection ('$', channel,
// 16-bit length, data) may come before a reply and are skipped. Pure bytes
// in, parsed reply out: the engine owns the connection.
#pragma once

#include <zarn/zarn.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "codec/response_head.h"

namespace zarn::rtsp {

class ReplyReader {
 public:
  enum class Result { need_more, complete, error };

  // A session description or parameter list is small; a larger body is
  // more likely a confused peer than a reply.
  static constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;

  ReplyReader();

  // Consumes bytes up to the end of the reply; `consumed` says how many
  // (bytes after it belong to whatever comes next on the connection).
  Result feed(const char* data, size_t length, size_t& consumed);
  // Starts on the next reply; buffers keep their capacity.
  void reset();

  const codec::ResponseHeadParser& head() const { return head_; }
  const std::string& body() const { return body_; }
  // Interleaved data bytes skipped so far (frame headers included).
  size_t skipped_bytes() const { return skipped_; }

  ZARNcode error_code() const { return error_code_; }
  const std::string& error_message() const { return error_message_; }

 private:
  enum class State { frame_or_head, frame_header, frame_data, head, body, done, failed };

  Result fail(ZARNcode code, std::string message);
  Result head_complete();
  size_t take_frame_bytes(const char* data, size_t length);

  codec::ResponseHeadParser head_;
  State state_ = State::frame_or_head;
  unsigned char frame_header_[3] = {0, 0, 0};  // channel and length, after '$'
  size_t frame_header_got_ = 0;
  size_t frame_left_ = 0;
  size_t body_left_ = 0;
  size_t skipped_ = 0;
  std::string body_;
  ZARNcode error_code_ = ZARNE_OK;
  std::string error_message_;
};

// The session identifier of a Session field value: what comes before
// ";timeout=" and other parameters, without blanks.
std::string_view session_id(std::string_view value);

// Checks a complete reply against the request it answers: the CSeq must
// echo `cseq` (ZARNE_RTSP_CSEQ_ERROR otherwise), and once a session is
// known every Session field must name it (ZARNE_RTSP_SESSION_ERROR). A
// first Session field is taken into `session`. `error` gets the reason.
ZARNcode check_reply(const codec::ResponseHeadParser& head, long cseq, std::string& session,
                     std::string& error);

}  // namespace zarn::rtsp
