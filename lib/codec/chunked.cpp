/*
 * Strips chunked framing from a byte stream with a state machine that can stop and resume at any
 * byte. feed gathers size and trailer lines in line_, passes chunk data on through emit, and moves
 * from size line to data to line end and back until a zero size leads to the trailer. Errors in
 * the framing are sticky until reset.
 */
#include "codec/chunked.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "util/strings.h"

namespace zarn::codec {

ChunkedDecoder::ChunkedDecoder(Sink sink) : sink_(std::move(sink)) {}

// The sink and the raw setting are kept, so the decoder can take the next body in the same mode.
void ChunkedDecoder::reset() {
  state_ = State::size_line;
  line_.clear();
  chunk_left_ = 0;
  decoded_bytes_ = 0;
  trailer_bytes_ = 0;
  trailers_.clear();
  error_message_.clear();
}

ZARNcode ChunkedDecoder::fail(std::string message) {
  state_ = State::failed;
  error_message_ = std::move(message);
  return ZARNE_BAD_CHUNK_ENCODING;
}

// Counts decoded bytes in raw mode too, although feed then hands the sink the wire bytes itself.
ZARNcode ChunkedDecoder::emit(const char* data, size_t length) {
  decoded_bytes_ += length;
  if (raw_ || length == 0) return ZARNE_OK;
  return sink_(data, length);
}

// Gathers bytes into line_ up to and including a LF.
ZARNcode ChunkedDecoder::collect_line(const char* data, size_t length, size_t& used,
                                      bool& have_line) {
  const void* newline = std::memchr(data, '\n', length);
  used = newline ? static_cast<size_t>(static_cast<const char*>(newline) - data) + 1 : length;
  line_.append(data, used);
  have_line = newline != nullptr;
  // Each accepted trailer line fitted in what was left of the total, so this subtraction cannot go
  // below zero. line_ includes pieces from earlier feeds, so splitting the input does not get a
  // longer line through.
  size_t limit = state_ == State::trailer ? kMaxTrailerBytes - trailer_bytes_ : kMaxLineBytes;
  if (line_.size() > limit) {
    return fail(state_ == State::trailer ? "chunked trailer section too large"
                                         : "chunk size line too long");
  }
  return ZARNE_OK;
}

// hex-size [ws] [";" extensions]
ZARNcode ChunkedDecoder::take_size_line() {
  std::string_view line = without_line_end(line_);
  size_t pos = 0;
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  size_t digits_start = pos;
  uint64_t size = 0;
  for (; pos < line.size(); ++pos) {
    int digit = hex_digit_value(line[pos]);
    if (digit < 0) break;
    // The next shift would push out the top four bits. Sixteen "f" digits still fit; a seventeenth
    // digit fails.
    if (size > (std::numeric_limits<uint64_t>::max() >> 4)) {
      return fail("chunk size too large");
    }
    // "1a" gives 1, then 1 * 16 + 10 = 26.
    size = (size << 4) | static_cast<uint64_t>(digit);
  }
  if (pos == digits_start) return fail("chunk size missing or not hexadecimal");
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  if (pos < line.size() && line[pos] != ';') {
    return fail("invalid character after chunk size");
  }
  // line_ has to be empty before the data state, because data_end uses it to remember a CR.
  line_.clear();
  chunk_left_ = size;
  state_ = size == 0 ? State::trailer : State::data;
  return ZARNE_OK;
}

ZARNcode ChunkedDecoder::take_trailer_line() {
  if (without_line_end(line_).empty()) {
    line_.clear();
    state_ = State::done;
    return ZARNE_OK;
  }
  // Counted before the move empties line_; the closing blank line is not counted.
  trailer_bytes_ += line_.size();
  trailers_.push_back(std::move(line_));
  line_.clear();
  return ZARNE_OK;
}

ZARNcode ChunkedDecoder::feed(const char* data, size_t length, size_t& consumed) {
  consumed = 0;
  if (state_ == State::failed) return ZARNE_BAD_CHUNK_ENCODING;

  ZARNcode result = ZARNE_OK;
  // Stopping at done leaves the bytes after the body unconsumed for the caller.
  while (consumed < length && state_ != State::done && result == ZARNE_OK) {
    const char* at = data + consumed;
    size_t available = length - consumed;
    switch (state_) {
      case State::size_line:
      case State::trailer: {
        size_t used = 0;
        bool have_line = false;
        result = collect_line(at, available, used, have_line);
        consumed += used;
        if (result == ZARNE_OK && have_line) {
          result = state_ == State::size_line ? take_size_line() : take_trailer_line();
        }
        break;
      }
      case State::data: {
        // The minimum is taken in 64 bits so that a huge chunk size is not cut short where size_t
        // is narrower.
        size_t take = static_cast<size_t>(std::min<uint64_t>(chunk_left_, available));
        consumed += take;
        chunk_left_ -= take;
        // State and counts move on before the sink runs, so bytes the sink refuses still count as
        // consumed.
        if (chunk_left_ == 0) state_ = State::data_end;
        result = emit(at, take);
        break;
      }
      case State::data_end: {
        // Chunk data ends with CR LF (a bare LF is tolerated).
        char c = *at;
        ++consumed;
        // The CR is parked in line_ because its LF may arrive in a later feed; a second CR fails.
        if (c == '\r' && line_.empty()) {
          line_.push_back(c);
        } else if (c == '\n') {
          line_.clear();
          state_ = State::size_line;
        } else {
          result = fail("chunk data not followed by a line end");
        }
        break;
      }
      case State::done:
      case State::failed:
        break;
    }
  }
  // Raw output goes out once per feed, framing included, and is withheld when this feed met an
  // error.
  if (raw_ && result == ZARNE_OK && consumed > 0) result = sink_(data, consumed);
  return result;
}

}  // namespace zarn::codec
