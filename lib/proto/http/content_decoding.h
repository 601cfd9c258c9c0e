// Streaming decoders for the codings a server may apply to a body
// (Content-Encoding or Transfer-Encoding): gzip, deflate, br, zstd, identity.
// Each stage decodes into a fixed buffer and hands the result on, so memory
// stays bounded whatever the compression ratio.
#pragma once

#include <zarn/zarn.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::http {

enum class EncodingSource { content_encoding, transfer_encoding };

// One decoding stage; implementations live in content_decoding.cpp.
class ContentDecoder {
 public:
  using Sink = std::function<ZARNcode(const char*, size_t)>;
  virtual ~ContentDecoder() = default;
  // Decodes `length` bytes, passing output to `next`.
  virtual ZARNcode write(const char* data, size_t length, const Sink& next) = 0;
  // End of input: a stream that stopped short of its end is an error.
  virtual ZARNcode finish(const Sink& next) = 0;
  const std::string& error_message() const { return error_message_; }

 protected:
  ZARNcode fail(std::string message);
  std::string error_message_;
};

class ContentDecoderChain {
 public:
  using Sink = ContentDecoder::Sink;

  static constexpr size_t kOutputBufferBytes = 16 * 1024;
  static constexpr size_t kMaxStages = 5;

  explicit ContentDecoderChain(Sink sink);
  ~ContentDecoderChain();
  ContentDecoderChain(const ContentDecoderChain&) = delete;
  ContentDecoderChain& operator=(const ContentDecoderChain&) = delete;

  // Sets up the stages for a header value such as "gzip, br" (codings listed
  // in the order applied; they are undone in reverse). For Transfer-Encoding
  // the "chunked" token is skipped: framing is the chunked decoder's job.
  // An unknown coding gives ZARNE_BAD_CONTENT_ENCODING with
  // "Unrecognized content encoding type: <name>"; the caller may then choose
  // to pass the body through undecoded.
  ZARNcode init(std::string_view header_value,
                EncodingSource source = EncodingSource::content_encoding);

  // True when no stage decodes anything (empty value or identity only).
  bool passthrough() const { return stages_.empty(); }
  // After init failed: the codings were known but more than kMaxStages deep.
  // Such a body cannot be shown as received, unlike one of unknown coding.
  bool too_deep() const { return too_deep_; }

  ZARNcode write(const char* data, size_t length);
  // Call once at the end of the body; reports truncated streams.
  ZARNcode finish();

  const std::string& error_message() const { return error_message_; }

  // Whether this build can decode the named coding (case-insensitive).
  static bool supported(std::string_view coding);

 private:
  ZARNcode write_stage(size_t index, const char* data, size_t length);
  ZARNcode finish_stage(size_t index);
  ZARNcode stage_failed(size_t index, ZARNcode code);

  Sink sink_;
  // stages_[0] gets the wire bytes; the last stage feeds sink_.
  std::vector<std::unique_ptr<ContentDecoder>> stages_;
  std::vector<Sink> links_;  // links_[i]: output of stage i
  std::string error_message_;
  ZARNcode failure_ = ZARNE_OK;  // first error; later calls repeat it
  bool too_deep_ = false;
};

// What an empty Accept-Encoding offers: every coding this build decodes.
std::string supported_encodings();

}  // namespace zarn::http
