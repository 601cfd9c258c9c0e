/*
 * Checks the trace output in its hex, ASCII and plain forms. The dump tests call trace_dump
 * directly, while the others send reports through the debug callback as a transfer would. That
 * callback remembers things between calls, such as whether a line is still open, so the order of
 * reports matters.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "test_driver_fixture.h"
#include "transfer/trace.h"

using namespace zarntool;
using driver_test::CapturedStream;
using driver_test::Records;

namespace {

std::string dump(const std::string& data, int type, const char* caption = "=> Send header") {
  CapturedStream out;
  trace_dump("", caption, out.get(), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), type);
  return out.text();
}

// Feeds reports to the callback with the trace going to the error stream.
class PlainTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what the callback remembers from an earlier test, which could otherwise change the
    // first prefix here.
    trace_reset_state();
    records_.global.trace_type = TRACE_PLAIN;
    records_.global.trace_file = "%";
  }
  // The text is taken by value because the callback wants a writable buffer. Its length is passed
  // separately.
  void report(zarn_infotype kind, std::string text) {
    tool_debug_cb(nullptr, kind, text.data(), text.size(), &records_.settings());
  }
  std::string output() { return records_.errors.text(); }
  Records records_;
};

}  // namespace

TEST(TraceDump, HexLinesHoldSixteenBytes) {
  std::string header = "GET / HTTP/1.1\r\nHo";  // 18 bytes
  header += "st";                              // 20 bytes
  // The 20 bytes split into 16 and 4, so the second line starts at offset 0x10. Its 12 missing
  // bytes are padded with three blanks each to keep the text column aligned.
  EXPECT_EQ(dump(header, TRACE_BIN),
            "=> Send header, 20 bytes (0x14)\n"
            "0000: 47 45 54 20 2f 20 48 54 54 50 2f 31 2e 31 0d 0a GET / HTTP/1.1..\n"
            "0010: 48 6f 73 74 " + std::string(12 * 3, ' ') + "Host\n");
}

TEST(TraceDump, AsciiBreaksLinesAtCrLf) {
  // Line ends are not printed but still count in the offsets: "A: 1" and its CRLF take 6 bytes and
  // "BB: 2" takes 7, so the lines start at 0, 6 and 0xd.
  EXPECT_EQ(dump("A: 1\r\nBB: 2\r\n\r\n", TRACE_ASCII),
            "=> Send header, 15 bytes (0xf)\n"
            "0000: A: 1\n"
            "0006: BB: 2\n"
            "000d: \n");
}

TEST(TraceDump, AsciiBodyWrapsAtSixtyFourAndMasksControlBytes) {
  std::string body(70, 'x');
  body[1] = '\x01';
  body[2] = '\x7f';
  body[3] = '\xc3';
  // The first line holds 64 bytes and the other 6 start at 0x40. Bytes 0x01 and 0xc3 turn into
  // dots, but 0x7f passes unchanged.
  std::string expected = "<= Recv data, 70 bytes (0x46)\n0000: x." "\x7f" "." +
                         std::string(60, 'x') + "\n0040: xxxxxx\n";
  EXPECT_EQ(dump(body, TRACE_ASCII, "<= Recv data"), expected);
}

TEST_F(PlainTrace, PrefixesEachLineOnce) {
  report(ZARNINFO_TEXT, "Trying 127.0.0.1...\n");
  report(ZARNINFO_HEADER_OUT, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // This piece has no line end, so the next one continues the line without a second prefix.
  report(ZARNINFO_HEADER_IN, "HTTP/1.1 200");
  report(ZARNINFO_HEADER_IN, " OK\r\n");
  // Three data reports in a row give a single notice. A header in between ends the run, so the
  // outgoing data gets a notice of its own.
  report(ZARNINFO_DATA_IN, "abc");
  report(ZARNINFO_DATA_IN, "def");
  report(ZARNINFO_DATA_IN, "ghi");
  report(ZARNINFO_HEADER_IN, "X: y\r\n");
  report(ZARNINFO_DATA_OUT, "up");
  EXPECT_EQ(output(),
            "* Trying 127.0.0.1...\n"
            "> GET / HTTP/1.1\r\n"
            "> Host: h\r\n"
            "> \r\n"
            "< HTTP/1.1 200 OK\r\n"
            "{ [data not shown]\n"
            "< X: y\r\n"
            "} [data not shown]\n");
}

TEST_F(PlainTrace, HidesDataNoticesWhenTheBodyIsOnTheTerminal) {
  // The trace shares standard error with the terminal the body goes to;
  // standard error is pointed at a file for the length of the report.
  records_.global.body_to_terminal = 1;
  records_.global.errors = stderr;
  FILE* capture = tmpfile();
  // Sends out anything still buffered before the descriptor is switched, so it can't land in the
  // capture. The later flush does the same for the report before the switch back.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  report(ZARNINFO_DATA_IN, "abc");
  report(ZARNINFO_TEXT, "note\n");
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  // The duplicated descriptor shares its file position with the capture, which now stands at the
  // end of what was written.
  rewind(capture);
  char buffer[64] = {};
  size_t got = fread(buffer, 1, sizeof(buffer) - 1, capture);
  fclose(capture);
  EXPECT_EQ(std::string(buffer, got), "* note\n");
}

TEST_F(PlainTrace, TimeStampsPrecedePrefixes) {
  records_.global.trace_time = 1;
  report(ZARNINFO_TEXT, "hello\n");
  // The match covers the whole output, so it also proves that there is just one stamp, with six
  // digits of fraction.
  EXPECT_TRUE(std::regex_match(output(), std::regex(R"(\d\d:\d\d:\d\d\.\d{6} \* hello\n)")))
      << output();
}

TEST(TraceModes, InfoTextIsCopiedAndFilesOpenedOnce) {
  Records records;
  std::string path = testing::TempDir() + "zarn-trace-test.txt";
  records.global.trace_type = TRACE_ASCII;
  records.global.trace_file = path;
  std::string info = "Connected\n";
  std::string header = "H: v\r\n";
  tool_debug_cb(nullptr, ZARNINFO_TEXT, info.data(), info.size(), &records.settings());
  tool_debug_cb(nullptr, ZARNINFO_HEADER_IN, header.data(), header.size(), &records.settings());
  ASSERT_TRUE(records.global.trace_opened);
  ASSERT_NE(records.global.trace_stream, nullptr);
  // Closing flushes the stream, so the text is in the file before it is read back. Finding both
  // reports there shows that the second call kept the first one's stream.
  fclose(records.global.trace_stream);
  FILE* f = fopen(path.c_str(), "r");
  char buffer[256] = {};
  size_t got = fread(buffer, 1, sizeof(buffer) - 1, f);
  fclose(f);
  remove(path.c_str());
  EXPECT_EQ(std::string(buffer, got), "== Info: Connected\n<= Recv header, 6 bytes (0x6)\n0000: H: v\n");
}
