/*
 * Cuts the byte stream of a connection into lines and counted blocks, and writes lines back out.
 * fill() appends received bytes to buffer_ and the readers consume them by moving start_ forward,
 * so the range from start_ to the end is what has arrived but not been handed out. read_line,
 * read_exact and read_some share that range and can follow one another within one dialogue.
 */
#include "net/line_channel.h"

#include <cstring>

#include "core/transfer.h"

namespace zarn::net {

namespace {
constexpr size_t kReadChunk = 16 * 1024;
}  // namespace

// Appends one receive to buffer_. The buffer is cut back to the bytes really received before rc is
// looked at, so a failed or closed read leaves no zero filler behind that would pass as data.
ZARNcode LineChannel::fill(Transfer& t, bool& closed) {
  closed = false;
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  size_t old = buffer_.size();
  buffer_.resize(old + kReadChunk);
  size_t got = 0;
  ZARNcode rc = conn_->recv_some(t, buffer_.data() + old, kReadChunk, got);
  buffer_.resize(old + got);
  if (rc) return rc;
  closed = got == 0;
  return ZARNE_OK;
}

ZARNcode LineChannel::read_line(Transfer& t, std::string& line, bool& closed) {
  closed = false;
  // Kept apart from start_ so that after a refill only the new bytes are searched, not the whole
  // line again.
  size_t searched = start_;
  for (;;) {
    const char* begin = buffer_.data() + searched;
    const void* nl = std::memchr(begin, '\n', buffer_.size() - searched);
    if (nl) {
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buffer_.data());
      t.debug(ZARNINFO_HEADER_IN, buffer_.data() + start_, end + 1 - start_);
      // The test end > start_ keeps the look back inside this line; for an empty line the byte
      // before belongs to data already consumed, or does not exist.
      size_t text_end = end > start_ && buffer_[end - 1] == '\r' ? end - 1 : end;
      line.assign(buffer_, start_, text_end - start_);
      start_ = end + 1;
      return ZARNE_OK;
    }
    if (buffer_.size() - start_ > max_line_)
      return t.failf(ZARNE_WEIRD_SERVER_REPLY,
                     "The server sent a line longer than %zu bytes", max_line_);
    searched = buffer_.size();
    // Keep the unread tail at the front so the buffer does not grow forever.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      // An offset into buffer_ has to move with the erase: with start_ 10 and 50 bytes held, 40
      // remain and the search goes on at 40.
      searched -= start_;
      start_ = 0;
    }
    if (ZARNcode rc = fill(t, closed)) return rc;
    if (closed) return ZARNE_OK;
  }
}

ZARNcode LineChannel::read_exact(Transfer& t, size_t length, std::string& out, bool& closed) {
  out.clear();
  closed = false;
  while (out.size() < length) {
    if (buffered() == 0) {
      if (ZARNcode rc = fill(t, closed)) return rc;
      if (closed) return ZARNE_OK;
    }
    size_t take = std::min(length - out.size(), buffered());
    out.append(buffer_, start_, take);
    start_ += take;
  }
  return ZARNE_OK;
}

ZARNcode LineChannel::read_some(Transfer& t, char* buffer, size_t capacity, size_t& got) {
  got = 0;
  // Buffered bytes are returned alone, even when fewer than capacity, so the call does not wait on
  // the network while data is at hand.
  if (buffered() > 0) {
    got = std::min(capacity, buffered());
    std::memcpy(buffer, buffer_.data() + start_, got);
    start_ += got;
    return ZARNE_OK;
  }
  return conn_->recv_some(t, buffer, capacity, got);
}

ZARNcode LineChannel::send_line(Transfer& t, std::string_view line, std::string_view shown) {
  std::string wire;
  wire.reserve(line.size() + 2);
  wire.append(line).append("\r\n");
  if (shown.empty()) {
    t.debug(ZARNINFO_HEADER_OUT, wire.data(), wire.size());
  } else {
    std::string masked = std::string(shown) + "\r\n";
    t.debug(ZARNINFO_HEADER_OUT, masked.data(), masked.size());
  }
  return conn_->send_all(t, wire.data(), wire.size());
}

ZARNcode LineChannel::send_raw(Transfer& t, std::string_view bytes) {
  return conn_->send_all(t, bytes.data(), bytes.size());
}

}  // namespace zarn::net
