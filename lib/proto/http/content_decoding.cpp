/*
 * Compressed response bytes are pushed through a chain of decoders, each undoing one coding and
 * passing its output straight to the next, the last one to the caller's sink. `init` turns the
 * header value into stages and links, `write` feeds the first stage as data arrives, and `finish`
 * then checks stage by stage that each stream reached its end. Errors travel back as return codes
 * through the nested calls, and the chain remembers the failure so that later calls repeat it.
 * Gzip and deflate use zlib directly, while br and zstd go through function tables filled at run
 * time.
 */
#include "proto/http/content_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <mutex>

#include "util/lazy_library.h"
#include "util/strings.h"

namespace zarn::http {
namespace {

// The br and zstd decoders are loaded the first time a response needs one.
struct BrotliApi {
  decltype(&::BrotliDecoderCreateInstance) create = nullptr;
  decltype(&::BrotliDecoderDestroyInstance) destroy = nullptr;
  decltype(&::BrotliDecoderDecompressStream) decompress = nullptr;
  decltype(&::BrotliDecoderGetErrorCode) error_code = nullptr;
  decltype(&::BrotliDecoderErrorString) error_string = nullptr;
  std::string unavailable;  // why it cannot be used; empty when loaded
};

// `call_once` lets concurrent first users share a single load. A failed load is remembered as
// well, so later decoders report the same reason instead of trying again.
const BrotliApi& brotli() {
  static std::once_flag once;
  static BrotliApi api;
  std::call_once(once, [] {
    LazyLibrary lib("libbrotlidec.so.1");
    if (!(lib.open() && lib.bind("BrotliDecoderCreateInstance", api.create) &&
          lib.bind("BrotliDecoderDestroyInstance", api.destroy) &&
          lib.bind("BrotliDecoderDecompressStream", api.decompress) &&
          lib.bind("BrotliDecoderGetErrorCode", api.error_code) &&
          lib.bind("BrotliDecoderErrorString", api.error_string)))
      api.unavailable = lib.error();
  });
  return api;
}

struct ZstdApi {
  decltype(&::ZSTD_createDCtx) create = nullptr;
  decltype(&::ZSTD_freeDCtx) free = nullptr;
  decltype(&::ZSTD_DCtx_setParameter) set_parameter = nullptr;
  decltype(&::ZSTD_decompressStream) decompress = nullptr;
  decltype(&::ZSTD_isError) is_error = nullptr;
  decltype(&::ZSTD_getErrorName) error_name = nullptr;
  std::string unavailable;
};

// Same scheme as `brotli()`: one attempt per process, with the outcome kept in the static table.
const ZstdApi& zstd() {
  static std::once_flag once;
  static ZstdApi api;
  std::call_once(once, [] {
    LazyLibrary lib("libzstd.so.1");
    if (!(lib.open() && lib.bind("ZSTD_createDCtx", api.create) &&
          lib.bind("ZSTD_freeDCtx", api.free) &&
          lib.bind("ZSTD_DCtx_setParameter", api.set_parameter) &&
          lib.bind("ZSTD_decompressStream", api.decompress) &&
          lib.bind("ZSTD_isError", api.is_error) && lib.bind("ZSTD_getErrorName", api.error_name)))
      api.unavailable = lib.error();
  });
  return api;
}

// Every decoder object embeds one buffer of this size (16 KiB), which also caps the bytes given to
// the next stage in one call.
constexpr size_t kBufferBytes = ContentDecoderChain::kOutputBufferBytes;

// Empty items are dropped, so "gzip, , br" gives gzip and br. The results are views into `value`
// and last only as long as its text.
std::vector<std::string_view> split_codings(std::string_view value) {
  std::vector<std::string_view> codings;
  while (true) {
    size_t comma = value.find(',');
    std::string_view item = trim_blanks(value.substr(0, comma));
    if (!item.empty()) codings.push_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return codings;
}

// Empty when the library loaded but creating a decoder still failed; the message then ends without
// a cause.
std::string reason(const std::string& unavailable) {
  return unavailable.empty() ? std::string() : ": " + unavailable;
}

// gzip members (possibly several in a row) or a deflate stream, which servers
// send both wrapped in zlib's header and raw.
class ZlibDecoder final : public ContentDecoder {
 public:
  enum class Kind { gzip, deflate };
  explicit ZlibDecoder(Kind kind) : kind_(kind) {}
  ~ZlibDecoder() override {
    // zlib state exists only after a successful `start`, and `inflateEnd` must match exactly that.
    if (initialised_) inflateEnd(&stream_);
  }

  ZARNcode write(const char* data, size_t length, const Sink& next) override {
    // An empty write does not count as input, so a response without a body still passes `finish`.
    if (length == 0) return ZARNE_OK;
    seen_input_ = true;
    if (!initialised_) {
      if (kind_ == Kind::deflate) return sniff_then_start(data, length, next);
      // Adding 16 makes zlib expect a gzip header and trailer and nothing else.
      ZARNcode code = start(16 + MAX_WBITS);
      if (code != ZARNE_OK) return code;
    }
    return inflate_bytes(reinterpret_cast<const Bytef*>(data), length, next);
  }

  ZARNcode finish(const Sink& next) override {
    if (!seen_input_) return ZARNE_OK;
    if (!initialised_ && !header_.empty()) {
      // A one-byte deflate body: decode what there is to report the fault.
      ZARNcode code = start(MAX_WBITS);
      if (code != ZARNE_OK) return code;
      std::string held;
      // Taking the bytes out of `header_` ensures they are decoded once only.
      held.swap(header_);
      code = inflate_bytes(reinterpret_cast<const Bytef*>(held.data()), held.size(), next);
      if (code != ZARNE_OK) return code;
    }
    // Starting another gzip member clears `stream_ended_`, so a body cut inside its second member
    // fails here even though the first was complete.
    if (!stream_ended_) return fail(name() + " stream ended before its end marker");
    return ZARNE_OK;
  }

 private:
  std::string name() const { return kind_ == Kind::gzip ? "gzip" : "deflate"; }

  ZARNcode start(int window_bits) {
    // Zeroed allocator fields tell zlib to use its default allocation functions.
    stream_ = z_stream{};
    if (inflateInit2(&stream_, window_bits) != Z_OK) {
      return fail("cannot set up the " + name() + " decoder");
    }
    initialised_ = true;
    return ZARNE_OK;
  }

  // The first two bytes tell a zlib header from raw deflate data.
  ZARNcode sniff_then_start(const char* data, size_t length, const Sink& next) {
    // The two bytes may arrive in separate writes: after a one-byte write `need` is 1, and the
    // byte already held stays in `header_`.
    size_t need = 2 - header_.size();
    size_t take = std::min(need, length);
    header_.append(data, take);
    if (header_.size() < 2) return ZARNE_OK;
    unsigned first = static_cast<unsigned char>(header_[0]);
    unsigned second = static_cast<unsigned char>(header_[1]);
    // A zlib header has method 8 in the low four bits and, read as a big-endian number, divides by
    // 31. For 0x78 0x9c the low bits are 8 and 0x789c is 30876, or 31 times 996, so it counts as
    // wrapped. Otherwise negative window bits select raw deflate.
    bool zlib_wrapped = (first & 0x0f) == Z_DEFLATED && ((first << 8) | second) % 31 == 0;
    ZARNcode code = start(zlib_wrapped ? MAX_WBITS : -MAX_WBITS);
    if (code != ZARNE_OK) return code;
    std::string held;
    held.swap(header_);
    code = inflate_bytes(reinterpret_cast<const Bytef*>(held.data()), held.size(), next);
    if (code != ZARNE_OK) return code;
    // The held bytes went in first, so only what follows them in this write remains, possibly
    // nothing.
    return inflate_bytes(reinterpret_cast<const Bytef*>(data + take), length - take, next);
  }

  ZARNcode inflate_bytes(const Bytef* input, size_t length, const Sink& next) {
    while (length > 0) {
      if (stream_ended_) {
        // Another gzip member may follow; anything else after the end is
        // padding some servers add, and is dropped.
        if (kind_ != Kind::gzip || ignore_rest_) return ZARNE_OK;
        // Looking at just the first byte of the gzip signature works even if the write ends right
        // after it; zlib checks the rest of the header.
        if (input[0] != 0x1f) {
          ignore_rest_ = true;
          return ZARNE_OK;
        }
        // A reset keeps the window and the gzip mode chosen in `start`, so a further member needs
        // no new set-up.
        inflateReset(&stream_);
        stream_ended_ = false;
      }
      // zlib counts input in a `uInt`, which can be narrower than `size_t`. Writes above 1 GiB
      // therefore go in as several chunks.
      uInt chunk = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
      stream_.next_in = const_cast<Bytef*>(input);
      stream_.avail_in = chunk;
      ZARNcode code = drain(next);
      // inflate stops at the end of a member, so input may be left over; the loop then treats it
      // as a new member or as padding.
      size_t used = chunk - stream_.avail_in;
      input += used;
      length -= used;
      if (code != ZARNE_OK) return code;
    }
    return ZARNE_OK;
  }

  // Runs inflate until it wants more input or the stream ends.
  ZARNcode drain(const Sink& next) {
    while (true) {
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(out_.size());
      int status = inflate(&stream_, Z_NO_FLUSH);
      size_t produced = out_.size() - stream_.avail_out;
      // Z_BUF_ERROR only says that no progress was possible with the buffers given, so it is not
      // corruption. Any other status, including a request for a preset dictionary, ends decoding.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return fail(name() + " data is corrupt: " +
                    (stream_.msg ? stream_.msg : zError(status)));
      }
      // Output is delivered before the status is examined, since the call that reports the end can
      // also produce the last bytes.
      if (produced > 0) {
        ZARNcode code = next(reinterpret_cast<const char*>(out_.data()), produced);
        if (code != ZARNE_OK) return code;
      }
      if (status == Z_STREAM_END) {
        stream_ended_ = true;
        return ZARNE_OK;
      }
      // Spare output room proves that inflate held nothing back. With a full buffer it may have
      // more, so it is called again even without input.
      if (stream_.avail_in == 0 && stream_.avail_out != 0) return ZARNE_OK;
      // This ends that extra call when there was nothing more, for example after output of exactly
      // 16384 bytes.
      if (status == Z_BUF_ERROR && produced == 0) return ZARNE_OK;
    }
  }

  Kind kind_;
  z_stream stream_{};
  bool initialised_ = false;
  bool seen_input_ = false;
  bool stream_ended_ = false;
  // Once set it stays set, so padding spread over several writes is dropped even if a later write
  // happens to begin with 0x1f.
  bool ignore_rest_ = false;
  std::string header_;  // deflate bytes held until the wrapping is known
  std::array<Bytef, kBufferBytes> out_{};
};

class BrotliDecoder final : public ContentDecoder {
 public:
  // A constructor cannot return a code, so a missing library or a failed creation leaves `state_`
  // null and `write` reports it. An empty body thus never needs the library to work.
  BrotliDecoder()
      : api_(brotli()), state_(api_.create ? api_.create(nullptr, nullptr, nullptr) : nullptr) {}
  ~BrotliDecoder() override {
    if (state_) api_.destroy(state_);
  }

  ZARNcode write(const char* data, size_t length, const Sink& next) override {
    if (!state_) return fail("cannot set up the br decoder" + reason(api_.unavailable));
    // Bytes after the end of the br stream are dropped without an error.
    if (length == 0 || finished_) return ZARNE_OK;
    seen_input_ = true;
    const uint8_t* input = reinterpret_cast<const uint8_t*>(data);
    size_t available_in = length;
    // The decoder advances `input` and lowers `available_in` itself. A result that asks for more
    // output space goes round again with the buffer emptied, while the other results leave the
    // loop.
    while (true) {
      uint8_t* output = out_.data();
      size_t available_out = out_.size();
      BrotliDecoderResult result =
          api_.decompress(state_, &available_in, &input, &available_out, &output, nullptr);
      if (result == BROTLI_DECODER_RESULT_ERROR) {
        return fail(std::string("br data is corrupt: ") +
                    api_.error_string(api_.error_code(state_)));
      }
      size_t produced = out_.size() - available_out;
      if (produced > 0) {
        ZARNcode code = next(reinterpret_cast<const char*>(out_.data()), produced);
        if (code != ZARNE_OK) return code;
      }
      if (result == BROTLI_DECODER_RESULT_SUCCESS) {
        finished_ = true;
        return ZARNE_OK;
      }
      if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return ZARNE_OK;
    }
  }

  ZARNcode finish(const Sink&) override {
    // Without any input there is no stream to be cut short, so an empty body passes.
    if (seen_input_ && !finished_) return fail("br stream ended before its end marker");
    return ZARNE_OK;
  }

 private:
  const BrotliApi& api_;
  BrotliDecoderState* state_;
  bool seen_input_ = false;
  bool finished_ = false;
  std::array<uint8_t, kBufferBytes> out_{};
};

class ZstdDecoder final : public ContentDecoder {
 public:
  ZstdDecoder() : api_(zstd()), context_(api_.create ? api_.create() : nullptr) {
    // Web zstd streams keep to an 8 MiB window; a larger one is refused
    // rather than letting a server make us allocate up to 128 MiB.
    if (context_) api_.set_parameter(context_, ZSTD_d_windowLogMax, 23);
  }
  ~ZstdDecoder() override {
    if (context_) api_.free(context_);
  }

  // Unlike br, the end of a frame does not stop decoding: further input is taken as another frame,
  // and bytes that are not one are reported as corrupt.
  ZARNcode write(const char* data, size_t length, const Sink& next) override {
    if (!context_) return fail("cannot set up the zstd decoder" + reason(api_.unavailable));
    if (length == 0) return ZARNE_OK;
    ZSTD_inBuffer input{data, length, 0};
    while (true) {
      ZSTD_outBuffer output{out_.data(), out_.size(), 0};
      size_t input_before = input.pos;
      // A status of 0 means that a frame is decoded and its output fully handed over; other values
      // that are not errors are hints that more is expected.
      size_t status = api_.decompress(context_, &output, &input);
      if (api_.is_error(status)) {
        return fail(std::string("zstd data is corrupt: ") + api_.error_name(status));
      }
      // An idle call after a frame's end hints at the next header; only a
      // call that did work says whether a frame is still open.
      if (status == 0 || input.pos > input_before || output.pos > 0) frame_open_ = status != 0;
      if (output.pos > 0) {
        ZARNcode code = next(static_cast<const char*>(output.dst), output.pos);
        if (code != ZARNE_OK) return code;
      }
      // A full output buffer may hide more output even with input used up.
      if (input.pos == input.size && output.pos < output.size) return ZARNE_OK;
    }
  }

  ZARNcode finish(const Sink& next) override {
    // The decoder may still hold output for input it has taken.
    while (frame_open_) {
      ZSTD_inBuffer input{nullptr, 0, 0};
      ZSTD_outBuffer output{out_.data(), out_.size(), 0};
      size_t status = api_.decompress(context_, &output, &input);
      if (api_.is_error(status)) {
        return fail(std::string("zstd data is corrupt: ") + api_.error_name(status));
      }
      frame_open_ = status != 0;
      // With no input to give, a call that yields nothing cannot make progress. Leaving with
      // `frame_open_` still set is what marks the stream as truncated.
      if (output.pos == 0) break;
      ZARNcode code = next(static_cast<const char*>(output.dst), output.pos);
      if (code != ZARNE_OK) return code;
    }
    if (frame_open_) return fail("zstd stream ended before its end marker");
    return ZARNE_OK;
  }

 private:
  const ZstdApi& api_;
  ZSTD_DCtx* context_;
  // True from the first bytes of a frame until its end is reached; it starts false so that an
  // empty body is accepted.
  bool frame_open_ = false;
  std::array<char, kBufferBytes> out_{};
};

// Gives null for a name it does not know, which `init` turns into an error. "identity" is not
// handled here because it needs no stage.
std::unique_ptr<ContentDecoder> make_decoder(std::string_view coding) {
  if (iequals(coding, "gzip") || iequals(coding, "x-gzip"))
    return std::make_unique<ZlibDecoder>(ZlibDecoder::Kind::gzip);
  if (iequals(coding, "deflate"))
    return std::make_unique<ZlibDecoder>(ZlibDecoder::Kind::deflate);
  if (iequals(coding, "br")) return std::make_unique<BrotliDecoder>();
  if (iequals(coding, "zstd")) return std::make_unique<ZstdDecoder>();
  return nullptr;
}

}  // namespace

// Returns the code along with storing the text, so a decoder can write `return fail(...)` at the
// point of the error.
ZARNcode ContentDecoder::fail(std::string message) {
  error_message_ = std::move(message);
  return ZARNE_BAD_CONTENT_ENCODING;
}

ContentDecoderChain::ContentDecoderChain(Sink sink) : sink_(std::move(sink)) {}

ContentDecoderChain::~ContentDecoderChain() = default;

// This list has to match `make_decoder`, plus "identity". It answers by name alone and does not
// load the br or zstd library.
bool ContentDecoderChain::supported(std::string_view coding) {
  for (std::string_view known : {"identity", "gzip", "x-gzip", "deflate", "br", "zstd"})
    if (iequals(coding, known)) return true;
  return false;
}

ZARNcode ContentDecoderChain::init(std::string_view header_value, EncodingSource source) {
  stages_.clear();
  links_.clear();
  error_message_.clear();
  failure_ = ZARNE_OK;

  std::vector<std::string_view> codings = split_codings(header_value);
  // Listed in the order applied, so the last one is undone first.
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    std::string_view coding = *it;
    // No stage is added, so a value of only "identity" leaves the chain in passthrough and does
    // not count towards the limit.
    if (iequals(coding, "identity")) continue;
    if (source == EncodingSource::transfer_encoding && iequals(coding, "chunked"))
      continue;
    std::unique_ptr<ContentDecoder> decoder = make_decoder(coding);
    if (!decoder) {
      stages_.clear();
      failure_ = ZARNE_BAD_CONTENT_ENCODING;
      error_message_ = "Unrecognized content encoding type: " + std::string(coding);
      return ZARNE_BAD_CONTENT_ENCODING;
    }
    // Checked before adding, so five stages fit and a sixth is refused. The name was looked up
    // first, so an unknown sixth coding is reported as unrecognized rather than as too deep.
    if (stages_.size() == kMaxStages) {
      stages_.clear();
      too_deep_ = true;
      failure_ = ZARNE_BAD_CONTENT_ENCODING;
      error_message_ = "Too many content encodings stacked: more than " +
                       std::to_string(kMaxStages);
      return ZARNE_BAD_CONTENT_ENCODING;
    }
    stages_.push_back(std::move(decoder));
  }
  // Links are made once all stages exist, because only then is the last one known. For "gzip, br"
  // stage 0 is br and its link calls `write_stage(1)`, which is gzip; the link of stage 1 is the
  // sink.
  for (size_t i = 0; i < stages_.size(); ++i) {
    if (i + 1 == stages_.size()) {
      links_.push_back(sink_);
    } else {
      // Going through `write_stage` lets an inner failure be recorded before it travels outward.
      // The captured `this` stays valid because the chain cannot be copied.
      links_.push_back([this, i](const char* data, size_t length) {
        return write_stage(i + 1, data, length);
      });
    }
  }
  return ZARNE_OK;
}

// When the sink itself fails, no stage has a message, so the text stays empty and only the code
// tells what happened.
ZARNcode ContentDecoderChain::stage_failed(size_t index, ZARNcode code) {
  failure_ = code;
  // The innermost failing stage records first; outer ones only pass it on.
  if (error_message_.empty()) error_message_ = stages_[index]->error_message();
  return code;
}

ZARNcode ContentDecoderChain::write_stage(size_t index, const char* data, size_t length) {
  ZARNcode code = stages_[index]->write(data, length, links_[index]);
  return code == ZARNE_OK ? code : stage_failed(index, code);
}

ZARNcode ContentDecoderChain::finish_stage(size_t index) {
  ZARNcode code = stages_[index]->finish(links_[index]);
  return code == ZARNE_OK ? code : stage_failed(index, code);
}

ZARNcode ContentDecoderChain::write(const char* data, size_t length) {
  if (failure_ != ZARNE_OK) return failure_;
  // Without stages the bytes go to the sink unchanged, but an empty write is not passed on.
  if (stages_.empty()) return length ? sink_(data, length) : ZARNE_OK;
  return write_stage(0, data, length);
}

ZARNcode ContentDecoderChain::finish() {
  if (failure_ != ZARNE_OK) return failure_;
  // The order matters: finishing a stage can release output into the later ones, so those must
  // still be open. Going from the wire side inwards lets each stage see all its input before its
  // own end is checked.
  for (size_t i = 0; i < stages_.size(); ++i) {
    ZARNcode code = finish_stage(i);
    if (code != ZARNE_OK) return code;
  }
  return ZARNE_OK;
}

// "x-gzip" and "identity" are accepted in responses but not offered here.
std::string supported_encodings() { return "gzip, deflate, br, zstd"; }

}  // namespace zarn::http
