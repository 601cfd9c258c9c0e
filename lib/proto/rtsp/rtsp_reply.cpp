/*
 * Turns bytes that arrive in pieces of any size into one RTSP reply and checks the finished reply
 * against its request. ReplyReader::feed runs a state machine: frame_or_head looks at one byte and
 * either skips an interleaved frame and comes back, or goes on through head and body to done. All
 * progress is kept in members, so a piece may end anywhere. The done and failed states hold until
 * reset, which must come before the next reply. check_reply works apart from the reader, on the
 * finished head and the caller's session string.
 */
#include "proto/rtsp/rtsp_reply.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "util/strings.h"

namespace zarn::rtsp {
namespace {

// Content-Length as RFC 2326 has it: decimal digits only; several fields
// must agree.
std::optional<size_t> content_length(const codec::ResponseHeadParser& head, bool& valid) {
  // Tells the two empty results apart: no field at all leaves this true and means no body, a bad
  // field makes it false.
  valid = true;
  std::optional<size_t> length;
  for (std::string_view value : head.get_all("Content-Length")) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // from_chars stops at the first character that is no digit, so the end test turns away
    // "12abc", and a number too large for size_t shows up in ec. Fields "5" and "5" pass, "5" and
    // "6" do not.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
        (length && *length != n)) {
      valid = false;
      return std::nullopt;
    }
    length = n;
  }
  return length;
}

// The whole value must be a number, so "12x" fails. Callers compare numbers, not text: "007"
// answers request 7.
bool parse_cseq(std::string_view value, long& out) {
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  return !value.empty() && ec == std::errc() && end == value.data() + value.size();
}

}  // namespace

ReplyReader::ReplyReader() { head_.set_status_prefix("RTSP/"); }

void ReplyReader::reset() {
  head_.reset();
  state_ = State::frame_or_head;
  frame_header_got_ = 0;
  frame_left_ = 0;
  body_left_ = 0;
  skipped_ = 0;
  body_.clear();
  error_code_ = ZARNE_OK;
  error_message_.clear();
}

// Parks the reader in the failed state, so further bytes give the same error until reset.
ReplyReader::Result ReplyReader::fail(ZARNcode code, std::string message) {
  state_ = State::failed;
  error_code_ = code;
  error_message_ = std::move(message);
  return Result::error;
}

// Works on what follows the '$', which feed has already consumed. Returns how many bytes it used
// and keeps its place, since header or data may be split between reads.
size_t ReplyReader::take_frame_bytes(const char* data, size_t length) {
  size_t used = 0;
  if (state_ == State::frame_header) {
    while (used < length && frame_header_got_ < sizeof frame_header_)
      frame_header_[frame_header_got_++] = static_cast<unsigned char>(data[used++]);
    if (frame_header_got_ < sizeof frame_header_) return used;
    // The first byte is the channel, the next two the length with the high byte first: 0x01 0x02
    // gives 1 * 256 + 2 = 258 data bytes.
    frame_left_ = (size_t{frame_header_[1]} << 8) | frame_header_[2];
    state_ = State::frame_data;
  }
  size_t skip = std::min(frame_left_, length - used);
  frame_left_ -= skip;
  used += skip;
  // A frame of length 0 gets here straight from its header. Clearing the header count readies the
  // array for the next frame.
  if (frame_left_ == 0) {
    state_ = State::frame_or_head;
    frame_header_got_ = 0;
  }
  return used;
}

// Decides what follows the head: without a Content-Length, or with 0, the reply is complete at
// once.
ReplyReader::Result ReplyReader::head_complete() {
  bool valid = true;
  std::optional<size_t> length = content_length(head_, valid);
  if (!valid) return fail(ZARNE_WEIRD_SERVER_REPLY, "RTSP reply with an invalid Content-Length");
  body_left_ = length.value_or(0);
  // Tested before the reserve below, so a huge announced length does not cause a huge allocation.
  if (body_left_ > kMaxBodyBytes)
    return fail(ZARNE_WEIRD_SERVER_REPLY, "RTSP reply body of " + std::to_string(body_left_) +
                                              " bytes is larger than this client accepts");
  body_.reserve(body_left_);
  state_ = body_left_ ? State::body : State::done;
  return body_left_ ? Result::need_more : Result::complete;
}

ReplyReader::Result ReplyReader::feed(const char* data, size_t length, size_t& consumed) {
  consumed = 0;
  while (consumed < length) {
    const char* at = data + consumed;
    size_t left = length - consumed;
    switch (state_) {
      case State::failed:
        return Result::error;
      case State::done:
        return Result::complete;
      case State::frame_or_head:
        // The byte is consumed only if it is '$'; otherwise the head parser must see it as the
        // first of the status line. Once a head has begun, '$' is ordinary text.
        if (*at == '$') {
          state_ = State::frame_header;
          ++consumed;
          ++skipped_;
        } else {
          state_ = State::head;
        }
        break;
      case State::frame_header:
      case State::frame_data: {
        size_t used = take_frame_bytes(at, left);
        consumed += used;
        // With the '$' counted above, a frame of 258 data bytes adds 1 + 3 + 258 = 262.
        skipped_ += used;
        break;
      }
      case State::head: {
        size_t used = 0;
        codec::ResponseHeadParser::Result r = head_.feed(at, left, used);
        consumed += used;
        if (r == codec::ResponseHeadParser::Result::error)
          return fail(head_.error_code(), head_.error_message());
        if (r == codec::ResponseHeadParser::Result::complete) {
          // need_more means a body follows, and the loop goes on to read it from the same piece.
          Result after = head_complete();
          if (after != Result::need_more) return after;
        }
        break;
      }
      case State::body: {
        // Never takes more than the announced length, so bytes of a following message stay
        // unconsumed for the caller.
        size_t take = std::min(body_left_, left);
        body_.append(at, take);
        body_left_ -= take;
        consumed += take;
        if (body_left_ == 0) {
          state_ = State::done;
          return Result::complete;
        }
        break;
      }
    }
  }
  if (state_ == State::done) return Result::complete;
  return state_ == State::failed ? Result::error : Result::need_more;
}

std::string_view session_id(std::string_view value) {
  value = trim_blanks(value);
  // " abc ;timeout=60" gives "abc"; without a ';' find returns npos and the whole value is kept.
  // The result is a view into the caller's text.
  return trim_blanks(value.substr(0, value.find(';')));
}

ZARNcode check_reply(const codec::ResponseHeadParser& head, long cseq, std::string& session,
                     std::string& error) {
  std::optional<std::string_view> echoed = head.get("CSeq");
  long got = 0;
  // A missing or unreadable CSeq counts as a mismatch too.
  if (!echoed || !parse_cseq(*echoed, got) || got != cseq) {
    error = "The reply's CSeq " + (echoed ? "'" + std::string(*echoed) + "'" : std::string("(none)")) +
            " does not match the request's " + std::to_string(cseq);
    return ZARNE_RTSP_CSEQ_ERROR;
  }
  for (std::string_view value : head.get_all("Session")) {
    std::string_view id = session_id(value);
    // An id taken from the first field holds for later fields of the same reply. A reply without
    // the field passes and leaves the session as it was.
    if (session.empty()) {
      session = std::string(id);
    } else if (id != session) {
      error = "The reply's session '" + std::string(id) + "' is not this transfer's '" + session + "'";
      return ZARNE_RTSP_SESSION_ERROR;
    }
  }
  return ZARNE_OK;
}

}  // namespace zarn::rtsp
