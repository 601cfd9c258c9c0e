// Incremental decoder for the chunked transfer coding. Input may be split
// anywhere; decoded data goes to a sink as it is found, and a sink error
// (a refused write) stops decoding and is returned as is.
#pragma once

#include <zarn/zarn.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarn::codec {

class ChunkedDecoder {
 public:
  using Sink = std::function<ZARNcode(const char*, size_t)>;

  static constexpr size_t kMaxLineBytes = 16 * 1024;      // size line with extensions
  static constexpr size_t kMaxTrailerBytes = 100 * 1024;  // all trailer lines together

  explicit ChunkedDecoder(Sink sink);

  // With raw on, the sink gets the bytes as on the wire (sizes, extensions,
  // trailers and all) while the decoder still finds where the body ends.
  void set_raw(bool raw) { raw_ = raw; }

  // Decodes from `data`; `consumed` is how many bytes belonged to the chunked
  // body. After done() the remaining bytes (if any) are not part of this
  // body. Errors: ZARNE_BAD_CHUNK_ENCODING with error_message(), or the
  // sink's own code.
  ZARNcode feed(const char* data, size_t length, size_t& consumed);

  // The last chunk and the trailer section (if any) have been read.
  bool done() const { return state_ == State::done; }
  // Trailer lines as received, line end kept (the closing blank line is not
  // included).
  const std::vector<std::string>& trailers() const { return trailers_; }
  // Decoded body bytes so far.
  uint64_t decoded_bytes() const { return decoded_bytes_; }
  const std::string& error_message() const { return error_message_; }

  void reset();

 private:
  enum class State { size_line, data, data_end, trailer, done, failed };

  ZARNcode fail(std::string message);
  ZARNcode emit(const char* data, size_t length);
  ZARNcode take_size_line();
  ZARNcode take_trailer_line();
  ZARNcode collect_line(const char* data, size_t length, size_t& used, bool& have_line);

  Sink sink_;
  bool raw_ = false;
  State state_ = State::size_line;
  std::string line_;
  uint64_t chunk_left_ = 0;
  uint64_t decoded_bytes_ = 0;
  size_t trailer_bytes_ = 0;
  std::vector<std::string> trailers_;
  std::string error_message_;
};

}  // namespace zarn::codec
