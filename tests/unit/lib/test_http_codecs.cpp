// Response heads, chunked framing, content decoders and multipart bodies,
// each fed the way a network delivers bytes: whole, byte by byte and in
// uneven pieces.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codec/chunked.h"
#include "proto/http/content_decoding.h"
#include "proto/http/multipart.h"
#include "codec/response_head.h"

namespace {

using namespace std::string_literals;
using zarn::codec::ChunkedDecoder;
using zarn::http::ContentDecoderChain;
using zarn::http::EncodingSource;
using zarn::http::MultipartBody;
using zarn::codec::ResponseHeadParser;
using Result = ResponseHeadParser::Result;

// Feeds `input` in pieces of `step` bytes (0: all at once) until the parser
// finishes; returns the result and how many bytes of input it took.
Result feed_in_steps(ResponseHeadParser& parser, const std::string& input, size_t step,
                     size_t& used) {
  // Empty input never reaches the parser and yields need_more.
  used = 0;
  Result result = Result::need_more;
  while (used < input.size() && result == Result::need_more) {
    size_t piece = step == 0 ? input.size() - used : std::min(step, input.size() - used);
    size_t consumed = 0;
    // Bytes the parser leaves unconsumed are offered again in the next round, because only
    // `consumed` moves the position. A finished parser thus leaves `used` at the first byte it did
    // not take.
    result = parser.feed(input.data() + used, piece, consumed);
    used += consumed;
  }
  return result;
}

// ---------------------------------------------------------------- response head

TEST(ResponseHead, SameResultForEverySplit) {
  const std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/plain\r\n"
      "X-Folded: first\r\n"
      "\t  second\r\n"
      "set-cookie: a=1\r\n"
      "Set-Cookie: b=2\r\n"
      "Connection: keep-alive, Upgrade\r\n"
      "\r\n";
  const std::string body = "body bytes";
  // Step 1 cuts between CR and LF and also just before the folded line, where the parser cannot
  // yet know whether the field goes on. Step 50 is longer than any line here, so one piece can
  // hold several.
  for (size_t step : {0, 1, 2, 3, 7, 16, 50}) {
    SCOPED_TRACE("step " + std::to_string(step));
    ResponseHeadParser parser;
    size_t used = 0;
    ASSERT_EQ(feed_in_steps(parser, head + body, step, used), Result::complete);
    // The body bytes come in the same input but must stay unconsumed, so that the caller can hand
    // them to the body decoder.
    EXPECT_EQ(used, head.size());
    EXPECT_EQ(parser.head_bytes(), head.size());
    EXPECT_EQ(parser.status(), 200);
    EXPECT_EQ(parser.version(), 11);
    EXPECT_EQ(parser.reason(), "OK");
    // Raw lines are kept as received: status line, six lines of fields including the fold as a
    // line of its own, and the blank line.
    ASSERT_EQ(parser.raw_lines().size(), 8u);
    EXPECT_EQ(parser.raw_lines()[0], "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(parser.raw_lines()[3], "\t  second\r\n");
    EXPECT_EQ(parser.raw_lines()[7], "\r\n");
    EXPECT_EQ(parser.get("CONTENT-TYPE").value_or("-"), "text/plain");
    // The line end and the whitespace that starts the folded line shrink to a single space.
    EXPECT_EQ(parser.get("x-folded").value_or("-"), "first second");
    // Names match in any letter case, and repeated fields keep their order of arrival.
    EXPECT_EQ(parser.get_all("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    // The value is searched as a comma-separated list, so "upgrade" is found as the second
    // element, again in any letter case.
    EXPECT_TRUE(parser.has_token("connection", "upgrade"));
    EXPECT_FALSE(parser.has_token("connection", "close"));
    EXPECT_FALSE(parser.get("Content-Length").has_value());
  }
}

TEST(ResponseHead, BareLineFeedsAndStatusLineForms) {
  struct Case {
    std::string status_line;
    int version;
    int status;
    std::string reason;
  };
  // The version is major times ten plus minor, so a bare "HTTP/2" becomes 20. The reason may be
  // missing, loses spaces at its end and keeps double spaces inside.
  const Case cases[] = {
      {"HTTP/1.0 404 Not Found", 10, 404, "Not Found"},
      {"HTTP/1.1 204", 11, 204, ""},
      {"HTTP/2 301 ", 20, 301, ""},
      {"HTTP/1.1 599 Odd  Reason ", 11, 599, "Odd  Reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    ResponseHeadParser parser;
    size_t used = 0;
    // Every line ends in LF alone here, which the parser has to accept just like CRLF.
    std::string input = c.status_line + "\nA: 1\n\n";
    ASSERT_EQ(feed_in_steps(parser, input, 1, used), Result::complete);
    EXPECT_EQ(used, input.size());
    EXPECT_EQ(parser.version(), c.version);
    EXPECT_EQ(parser.status(), c.status);
    EXPECT_EQ(parser.reason(), c.reason);
    EXPECT_EQ(parser.get("a").value_or("-"), "1");
    // The line end is stored as it came, not changed to CRLF.
    EXPECT_EQ(parser.raw_lines().back(), "\n");
  }
}

TEST(ResponseHead, BareCarriageReturnsBecomeSpaces) {
  // With step 1 a CR is the last byte at hand, so the parser must wait for the next one to tell a
  // line end from a stray CR.
  for (size_t step : {0, 1, 3}) {
    ResponseHeadParser parser;
    size_t used = 0;
    const std::string input = "HTTP/1.1 200 O\rK\r\nX-A: one\rSet-Cookie: two\r\n\r\n";
    ASSERT_EQ(feed_in_steps(parser, input, step, used), Result::complete);
    EXPECT_EQ(parser.reason(), "O K");
    EXPECT_EQ(parser.get("x-a").value_or("-"), "one Set-Cookie: two");
    // The stray CR must not start a new line: "Set-Cookie: two" stays part of the X-A value and is
    // no field of its own.
    EXPECT_FALSE(parser.get("set-cookie"));
    for (std::string_view line : parser.raw_lines())
      EXPECT_EQ(line.find('\r'), line.size() - 2) << line;  // only before the LF
  }
}

TEST(ResponseHead, NonHttpRepliesAreErrors) {
  // Near misses matter as much as foreign protocols: a status of two or four digits, no space
  // after the version, a lowercase protocol name, or an empty line where the status line belongs.
  const char* replies[] = {
      "<html><body>hello</body></html>\r\n\r\n",
      "SSH-2.0-OpenSSH_9.2",  // no line end at all: must not wait for one
      "HTTP/1.1 20 OK\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "HTTP/x 200 OK\r\n\r\n",
      "HTTP/1.1200 OK\r\n\r\n",
      "http/1.1 200 OK\r\n\r\n",
      "\r\n",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    ResponseHeadParser parser;
    size_t used = 0;
    // The whole reply goes in at once, and need_more would fail the check too, so the parser must
    // reject a wrong start without waiting for more input.
    EXPECT_EQ(feed_in_steps(parser, reply, 0, used), Result::error);
    EXPECT_EQ(parser.error_code(), ZARNE_WEIRD_SERVER_REPLY);
    EXPECT_FALSE(parser.error_message().empty());
  }
}

TEST(ResponseHead, OversizedHeadsAreRefused) {
  {
    // The first limit is for the whole head, the second for one line. The input has 329 bytes,
    // well under 1024, but its X-Long line is over 256, so the line limit is the one that trips
    // and its number appears in the message.
    ResponseHeadParser parser(1024, 256);
    size_t used = 0;
    std::string input = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(300, 'a') + "\r\n\r\n";
    EXPECT_EQ(feed_in_steps(parser, input, 5, used), Result::error);
    EXPECT_EQ(parser.error_code(), ZARNE_HEADER_TOO_LARGE);
    EXPECT_NE(parser.error_message().find("256"), std::string::npos);
  }
  {
    // Many short lines: the total is what trips.
    ResponseHeadParser parser;
    // The blank line that would complete the head is never added, so the only way out is the total
    // limit, which the input passes by at least 10 bytes.
    std::string input = "HTTP/1.1 200 OK\r\n";
    while (input.size() < ResponseHeadParser::kDefaultMaxHeadBytes + 10) input += "X-A: b\r\n";
    size_t used = 0;
    EXPECT_EQ(feed_in_steps(parser, input, 4096, used), Result::error);
    EXPECT_EQ(parser.error_code(), ZARNE_HEADER_TOO_LARGE);
    size_t consumed = 0;
    EXPECT_EQ(parser.feed("\r\n", 2, consumed), Result::error);  // stays failed
  }
}

TEST(ResponseHead, InformationalHeadThenFinalHead) {
  const std::string input =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  ResponseHeadParser parser;
  size_t consumed = 0;
  // The parser stops after the first blank line, 25 bytes in, although the next head is already in
  // the buffer.
  ASSERT_EQ(parser.feed(input.data(), input.size(), consumed), Result::complete);
  EXPECT_TRUE(parser.informational());
  EXPECT_EQ(parser.status(), 100);
  // Saved because the second feed() overwrites `consumed` with a count relative to its own start.
  size_t offset = consumed;
  // Without the reset the parser would still be complete with the 100 head. The count of 3 raw
  // lines below shows that the lines of the first head are gone.
  parser.reset();
  ASSERT_EQ(parser.feed(input.data() + offset, input.size() - offset, consumed),
            Result::complete);
  EXPECT_FALSE(parser.informational());
  EXPECT_EQ(parser.status(), 200);
  EXPECT_EQ(parser.raw_lines().size(), 3u);
  EXPECT_EQ(parser.get("content-length").value_or("-"), "2");
  EXPECT_EQ(input.substr(offset + consumed), "hi");
}

// ---------------------------------------------------------------- chunked

struct ChunkedRun {
  ZARNcode code = ZARNE_OK;
  std::string output;
  // Counts input bytes, so framing and trailers are included, unlike in `output`.
  size_t used = 0;
  bool done = false;
  std::vector<std::string> trailers;
  std::string message;
};

// `step` must be at least 1; unlike in feed_in_steps, 0 does not mean all at once, and the loop
// would make no progress. A run ends at the last chunk, at an error or when the input is used up,
// and `done` tells the first case from the last.
ChunkedRun decode_chunked(const std::string& input, size_t step, bool raw = false) {
  ChunkedRun run;
  // The sink writes into `run` through a reference, so `run` is declared before the decoder and
  // outlives it.
  ChunkedDecoder decoder([&run](const char* data, size_t length) {
    run.output.append(data, length);
    return ZARNE_OK;
  });
  decoder.set_raw(raw);
  while (run.used < input.size() && !decoder.done()) {
    size_t piece = std::min(step, input.size() - run.used);
    size_t consumed = 0;
    run.code = decoder.feed(input.data() + run.used, piece, consumed);
    run.used += consumed;
    if (run.code != ZARNE_OK) break;
  }
  run.done = decoder.done();
  run.trailers = decoder.trailers();
  run.message = decoder.error_message();
  return run;
}

TEST(Chunked, DecodesAcrossEverySplitAndStopsAtTheEnd) {
  const std::string body =
      "5\r\nhello\r\n"
      "1A;name=value;x=\"y\"\r\nabcdefghijklmnopqrstuvwxyz\r\n"
      "0003  \r\n, !\r\n"
      "0\r\n"
      "Expires: never\r\n"
      "X-Sum: 1\r\n"
      "\r\n";
  const std::string next_response = "HTTP/1.1 200 OK\r\n";
  // Tries every step from 1 to 12, where cuts fall inside sizes, line ends and trailers, and then
  // goes up by 9.
  for (size_t step = 1; step <= body.size() + next_response.size(); step += (step < 12 ? 1 : 9)) {
    SCOPED_TRACE("step " + std::to_string(step));
    ChunkedRun run = decode_chunked(body + next_response, step);
    ASSERT_EQ(run.code, ZARNE_OK) << run.message;
    EXPECT_TRUE(run.done);
    // The decoder stops right behind the blank line after the trailers, which leaves the next
    // response untouched on the connection.
    EXPECT_EQ(run.used, body.size());
    // 5 + 26 + 3 bytes: 1A is hexadecimal for 26, the extension after the semicolon is ignored,
    // and "0003  " is still 3 despite its zeros and spaces.
    EXPECT_EQ(run.output, "helloabcdefghijklmnopqrstuvwxyz, !");
    // Trailers are kept apart from the body and hold on to their line ends.
    EXPECT_EQ(run.trailers, (std::vector<std::string>{"Expires: never\r\n", "X-Sum: 1\r\n"}));
  }
  // Bare LF line ends, no trailers; raw mode hands over the framing too.
  const std::string lf_body = "3\nabc\n0\n\n";
  ChunkedRun lf = decode_chunked(lf_body, 1);
  EXPECT_TRUE(lf.done);
  EXPECT_EQ(lf.output, "abc");
  // The body has 9 bytes, so the third piece of 4 holds its last LF and then "ext". Raw mode must
  // pass on that LF and nothing after it.
  ChunkedRun raw = decode_chunked(lf_body + "extra", 4, true);
  EXPECT_TRUE(raw.done);
  EXPECT_EQ(raw.output, lf_body);
}

TEST(Chunked, MalformedFramingIsReported) {
  struct Case {
    std::string input;
    std::string message_part;
  };
  // In the last case the line is too long and its number is too large as well. Expecting "too
  // long" even byte by byte means the digits are not converted before the line is complete.
  const Case cases[] = {
      {"xyz\r\n", "hexadecimal"},
      {"\r\n", "hexadecimal"},
      {"5 junk\r\nhello\r\n", "after chunk size"},
      {"-5\r\nhello\r\n", "hexadecimal"},
      {"5\r\nhelloX\r\n0\r\n\r\n", "line end"},
      {"5\r\nhello\r\r0\r\n\r\n", "line end"},
      {"10000000000000000\r\n", "too large"},       // 2^64: one digit too many
      {"fffffffffffffffffff\r\n", "too large"},
      {std::string(ChunkedDecoder::kMaxLineBytes + 10, '1'), "too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    // Byte by byte and all at once must give the same error, so the outcome cannot depend on how
    // the input was cut.
    for (size_t step : {size_t{1}, c.input.size()}) {
      ChunkedRun run = decode_chunked(c.input, step);
      EXPECT_EQ(run.code, ZARNE_BAD_CHUNK_ENCODING);
      EXPECT_NE(run.message.find(c.message_part), std::string::npos) << run.message;
    }
  }
  // The largest size that fits is accepted (its data just never all arrives).
  ChunkedRun biggest = decode_chunked("ffffffffffffffff\r\nab", 3);
  // Sixteen f digits are 2^64 - 1, which still fits in 64 bits. Data is passed on as it arrives,
  // and input that stops early is no error for feed(); only done() shows that the body is
  // incomplete.
  EXPECT_EQ(biggest.code, ZARNE_OK);
  EXPECT_EQ(biggest.output, "ab");
  EXPECT_FALSE(biggest.done);
}

TEST(Chunked, SinkRefusalStopsDecoding) {
  int calls = 0;
  ChunkedDecoder decoder([&calls](const char*, size_t) {
    ++calls;
    return ZARNE_WRITE_ERROR;
  });
  const std::string input = "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
  size_t consumed = 0;
  // The sink's own code comes back unchanged, and the second chunk is not delivered although it is
  // in the same buffer.
  EXPECT_EQ(decoder.feed(input.data(), input.size(), consumed), ZARNE_WRITE_ERROR);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(decoder.done());
}

// ---------------------------------------------------------------- content decoding

std::string sample_text(size_t size) {
  std::string text;
  // A fixed seed makes the text the same on every run. The changing numbers keep the repeated
  // lines from compressing to almost nothing.
  unsigned state = 12345;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += "line " + std::to_string(state % 1000) + " of sample text\n";
  }
  // The loop adds whole lines and may overshoot, so the text is cut to the exact size.
  text.resize(size);
  return text;
}

// `window_bits` also picks the wrapper: MAX_WBITS gives a zlib header, 16 more gives gzip, and a
// negative value gives raw deflate with no header or checksum.
std::string zlib_compress(const std::string& input, int window_bits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound() is the worst case for this input, so a single deflate() call with Z_FINISH can
  // reach the end of the stream.
  std::string output(deflateBound(&stream, input.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  output.resize(stream.total_out);
  deflateEnd(&stream);
  return output;
}

std::string gzip_compress(const std::string& input) { return zlib_compress(input, 16 + MAX_WBITS); }

std::string brotli_compress(const std::string& input) {
  std::string output(BrotliEncoderMaxCompressedSize(input.size()) + 64, '\0');
  // Holds the capacity on the way in and the compressed length on the way out.
  size_t size = output.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(),
                                    reinterpret_cast<const uint8_t*>(input.data()), &size,
                                    reinterpret_cast<uint8_t*>(output.data())));
  output.resize(size);
  return output;
}

std::string zstd_compress(const std::string& input) {
  std::string output(ZSTD_compressBound(input.size()), '\0');
  size_t size = ZSTD_compress(output.data(), output.size(), input.data(), input.size(), 3);
  // ZSTD_compress() returns either a length or an error code in the same size_t, and
  // ZSTD_isError() tells them apart.
  EXPECT_FALSE(ZSTD_isError(size));
  output.resize(size);
  return output;
}

struct DecodeRun {
  ZARNcode code = ZARNE_OK;
  std::string output;
  // Length of the biggest single call to the sink, for checking that output comes in bounded
  // pieces.
  size_t largest_write = 0;
  std::string message;
};

// Takes a chain through its whole life: init(), write() per piece, then finish(). The first
// failure skips the remaining calls, and its code is the one returned.
DecodeRun decode(const std::string& encoding, const std::string& input, size_t step,
                 EncodingSource source = EncodingSource::content_encoding) {
  DecodeRun run;
  ContentDecoderChain chain([&run](const char* data, size_t length) {
    run.output.append(data, length);
    run.largest_write = std::max(run.largest_write, length);
    return ZARNE_OK;
  });
  run.code = chain.init(encoding, source);
  for (size_t at = 0; run.code == ZARNE_OK && at < input.size(); at += step) {
    run.code = chain.write(input.data() + at, std::min(step, input.size() - at));
  }
  // Needed to find truncated input: each piece of a cut stream can be valid in itself, and only
  // the end of input shows that something is missing.
  if (run.code == ZARNE_OK) run.code = chain.finish();
  run.message = chain.error_message();
  return run;
}

struct Coding {
  std::string name;
  std::string (*compress)(const std::string&);
};

// "deflate" is listed twice because both zlib-wrapped and raw streams are sent under that name,
// and the decoder has to tell them apart from the data. "X-GZIP" covers the old alias together
// with uppercase letters.
const Coding kCodings[] = {
    {"gzip", gzip_compress},
    {"X-GZIP", gzip_compress},
    {"deflate", [](const std::string& s) { return zlib_compress(s, MAX_WBITS); }},
    {"deflate", [](const std::string& s) { return zlib_compress(s, -MAX_WBITS); }},
    {"br", brotli_compress},
    {"zstd", zstd_compress},
};

TEST(ContentDecoding, RoundTripsInBoundedPieces) {
  const std::string text = sample_text(1 << 20);
  for (const Coding& coding : kCodings) {
    const std::string packed = coding.compress(text);
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, packed.size()}) {
      // Leaves out the byte-by-byte run for packed data above 200000 bytes, where it would need
      // that many write() calls.
      if (step == 1 && packed.size() > 200000) continue;
      SCOPED_TRACE(coding.name + " step " + std::to_string(step));
      DecodeRun run = decode(coding.name, packed, step);
      ASSERT_EQ(run.code, ZARNE_OK) << run.message;
      // EXPECT_EQ would print both 1 MiB strings on a mismatch.
      EXPECT_TRUE(run.output == text);
      // Highly packed input can expand a great deal, even from one write(), so the chain must
      // flush its buffer in several sink calls.
      EXPECT_LE(run.largest_write, ContentDecoderChain::kOutputBufferBytes);
    }
  }
}

TEST(ContentDecoding, StackedAndSpecialHeaderValues) {
  const std::string text = sample_text(50000);
  // "gzip, br": gzip applied first, so br is undone first.
  DecodeRun stacked = decode("gzip, br", brotli_compress(gzip_compress(text)), 999);
  ASSERT_EQ(stacked.code, ZARNE_OK) << stacked.message;
  EXPECT_TRUE(stacked.output == text);

  // A gzip stream may consist of several members in a row. The decoder must start over after the
  // first one's trailer instead of treating the rest as garbage.
  DecodeRun members = decode("gzip", gzip_compress("first ") + gzip_compress("second"), 5);
  ASSERT_EQ(members.code, ZARNE_OK) << members.message;
  EXPECT_EQ(members.output, "first second");

  // In a Transfer-Encoding list "chunked" is accepted but adds no decoder, since the input here
  // has no chunk framing. As a content encoding the same word is refused, as checked further down.
  DecodeRun transfer =
      decode("gzip, chunked", gzip_compress(text), 1000, EncodingSource::transfer_encoding);
  ASSERT_EQ(transfer.code, ZARNE_OK) << transfer.message;
  EXPECT_TRUE(transfer.output == text);

  // Spaces around a name are ignored, and identity passes the bytes through.
  DecodeRun identity = decode(" identity ", "as is", 2);
  EXPECT_EQ(identity.code, ZARNE_OK);
  EXPECT_EQ(identity.output, "as is");

  // init() already fails on the second name, so the "x" never reaches a decoder.
  DecodeRun unknown = decode("gzip, compress", "x", 1);
  EXPECT_EQ(unknown.code, ZARNE_BAD_CONTENT_ENCODING);
  EXPECT_EQ(unknown.message, "Unrecognized content encoding type: compress");
  EXPECT_EQ(decode("chunked", "x", 1).code, ZARNE_BAD_CONTENT_ENCODING);

  EXPECT_EQ(zarn::http::supported_encodings(), "gzip, deflate, br, zstd");
  EXPECT_TRUE(ContentDecoderChain::supported("BR"));
  EXPECT_FALSE(ContentDecoderChain::supported("lzma"));
}

TEST(ContentDecoding, CorruptAndTruncatedStreamsFail) {
  const std::string text = sample_text(100000);
  for (const Coding& coding : kCodings) {
    SCOPED_TRACE(coding.name);
    std::string packed = coding.compress(text);
    std::string corrupt = packed;
    // XOR with a nonzero value changes every byte it touches, so the stream header is damaged
    // along with the data behind it.
    for (size_t i = 0; i < 64 && i < corrupt.size(); ++i) corrupt[i] ^= 0x5a;
    DecodeRun bad = decode(coding.name, corrupt, 333);
    EXPECT_EQ(bad.code, ZARNE_BAD_CONTENT_ENCODING);
    EXPECT_FALSE(bad.message.empty());

    DecodeRun cut = decode(coding.name, packed.substr(0, packed.size() / 2), 333);
    EXPECT_EQ(cut.code, ZARNE_BAD_CONTENT_ENCODING);
    EXPECT_NE(cut.message.find("ended"), std::string::npos) << cut.message;
  }
}

TEST(ContentDecoding, SinkRefusalIsPassedOn) {
  ContentDecoderChain chain([](const char*, size_t) { return ZARNE_WRITE_ERROR; });
  ASSERT_EQ(chain.init("gzip"), ZARNE_OK);
  const std::string packed = gzip_compress(sample_text(10000));
  // The sink's error must not be reported as bad encoding, because the compressed data is fine.
  EXPECT_EQ(chain.write(packed.data(), packed.size()), ZARNE_WRITE_ERROR);
  // The failure sticks: finish() repeats it rather than reporting success or a truncated stream.
  EXPECT_EQ(chain.finish(), ZARNE_WRITE_ERROR);
}

// ---------------------------------------------------------------- multipart

class TempDir {
 public:
  TempDir() {
    // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zarn-codec-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& data) const {
    std::string file = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the data is in the file
    // before the path is returned. An existing file is emptied first, which lets a test shrink
    // one.
    std::ofstream(file, std::ios::binary) << data;
    return file;
  }

 private:
  std::string path_;
};

// The part only points to the given strings, so they must stay alive as long as the part is used.
// The casts are there because the struct has char* members; all members not set here are zero.
zarn_httppost make_part(const char* name, const char* contents, long flags = 0) {
  zarn_httppost part{};
  part.name = const_cast<char*>(name);
  part.contents = const_cast<char*>(contents);
  part.flags = flags;
  return part;
}

std::string read_all(MultipartBody& body, size_t step) {
  std::string out;
  std::vector<char> buffer(step);
  while (true) {
    size_t got = 0;
    EXPECT_EQ(body.read(buffer.data(), buffer.size(), got), ZARNE_OK) << body.error_message();
    // A read of 0 bytes is the end of the body, so `step` has to be above 0.
    if (got == 0) return out;
    out.append(buffer.data(), got);
  }
}

TEST(Multipart, ExactBytesForASmallForm) {
  TempDir dir;
  const std::string file = dir.write("notes.txt", "file data\n");
  // The quote, CR and LF would break the quoted name in the header line, so they must come out as
  // %22, %0D and %0A.
  zarn_httppost plain = make_part("say\"hi\r\n", "hello");
  zarn_httppost binary = make_part("bin", "a\0b", 0);
  // With the length left at 0, contents end at the first NUL, as for "hello" above. The explicit 3
  // is what carries the NUL and the b through.
  binary.contentslength = 3;
  zarn_httppost upload = make_part("doc", file.c_str(), ZARN_HTTPPOST_FILENAME);
  zarn_httppost typed = make_part("meta", "{}");
  typed.contenttype = const_cast<char*>("application/json");
  plain.next = &binary;
  binary.next = &upload;
  upload.next = &typed;

  MultipartBody body;
  // A fixed boundary makes the complete output predictable, so it can be compared byte for byte.
  ASSERT_EQ(body.build_with_boundary(&plain, "XyZ"), ZARNE_OK);
  // The s suffix at the end of the literal keeps its full length; built from a plain char pointer,
  // the string would stop at the NUL in "a\0b".
  const std::string wanted =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"say%22hi%0D%0A\"\r\n"
      "\r\n"
      "hello\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"bin\"\r\n"
      "\r\n"
      "a\0b\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"doc\"; filename=\"notes.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "file data\n\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"meta\"\r\n"
      "Content-Type: application/json\r\n"
      "\r\n"
      "{}\r\n"
      "--XyZ--\r\n"s;
  EXPECT_EQ(body.content_type(), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(body.size(), static_cast<int64_t>(wanted.size()));
  // The comma operator rewinds before each read, since the previous round left the body at its
  // end.
  for (size_t step : {1, 5, 4096}) EXPECT_EQ((body.rewind(), read_all(body, step)), wanted);
}

TEST(Multipart, FilesStreamFromDiskAndRewind) {
  TempDir dir;
  const std::string big = sample_text(3 * 1024 * 1024 + 17);
  const std::string first = dir.write("big.bin", big);
  const std::string second = dir.write("pic.PNG", "png!");
  const std::string value = dir.write("value", "from a file");
  zarn_httppost upload = make_part("files", first.c_str(), ZARN_HTTPPOST_FILENAME);
  // A further file of the same field hangs on `more` and needs no name: it is sent as a part of
  // its own under the name "files".
  zarn_httppost more = make_part(nullptr, second.c_str(), ZARN_HTTPPOST_FILENAME);
  // Takes the place of the name on disk in the filename attribute and is escaped like any other
  // name.
  more.showfilename = const_cast<char*>("shown\".png");
  upload.more = &more;
  // READFILE sends the file's content as an ordinary field value, without a filename or a
  // Content-Type line.
  zarn_httppost from_file = make_part("v", value.c_str(), ZARN_HTTPPOST_READFILE);
  upload.next = &from_file;

  MultipartBody body;
  ASSERT_EQ(body.build(&upload), ZARNE_OK) << body.error_message();
  EXPECT_EQ(body.boundary().size(), 48u);
  // The first 24 characters are dashes, which leaves 24 hexadecimal digits of the 48.
  EXPECT_EQ(body.boundary().find_first_not_of('-'), 24u);
  EXPECT_EQ(body.boundary().find_first_not_of("-0123456789abcdef"), std::string::npos);

  const std::string sent = read_all(body, 65536);
  EXPECT_EQ(static_cast<int64_t>(sent.size()), body.size());
  EXPECT_NE(sent.find("name=\"files\"; filename=\"big.bin\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n" + big + "\r\n"),
            std::string::npos);
  EXPECT_NE(sent.find("name=\"files\"; filename=\"shown%22.png\"\r\n"
                      "Content-Type: image/png\r\n\r\npng!\r\n"),
            std::string::npos);
  EXPECT_NE(sent.find("name=\"v\"\r\n\r\nfrom a file\r\n--"), std::string::npos);
  ASSERT_EQ(body.rewind(), ZARNE_OK);
  EXPECT_TRUE(read_all(body, 1000) == sent);

  // A file that shrinks after the size was announced cannot be sent whole.
  body.rewind();
  // Truncates the file to 5 bytes while the announced size still counts all 3145745, so the read
  // must fail instead of ending the body early.
  dir.write("big.bin", "short");
  std::vector<char> buffer(1 << 20);
  size_t got = 0;
  ZARNcode code = ZARNE_OK;
  // Runs until an error or the end of the body. The check of `got` matters for the second case,
  // where read() keeps returning ZARNE_OK with 0 bytes.
  while (code == ZARNE_OK && (code = body.read(buffer.data(), buffer.size(), got)) == ZARNE_OK &&
         got > 0) {
  }
  EXPECT_EQ(code, ZARNE_READ_ERROR);
  EXPECT_NE(body.error_message().find("big.bin"), std::string::npos);
}

// The total size depends on the size of each file, so a missing one is noticed in build(), before
// any byte of the body has been read.
TEST(Multipart, MissingFileFailsAtBuildTime) {
  zarn_httppost upload = make_part("f", "/nonexistent/zarn-missing.txt", ZARN_HTTPPOST_FILENAME);
  MultipartBody body;
  EXPECT_EQ(body.build(&upload), ZARNE_READ_ERROR);
  EXPECT_NE(body.error_message().find("/nonexistent/zarn-missing.txt"), std::string::npos);
}

}  // namespace
