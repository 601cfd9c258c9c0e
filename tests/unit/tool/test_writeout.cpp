/*
 * Checks how a write-out format is expanded into text, or into JSON. A fake set of transfer facts
 * answers the queries through callbacks, and each format is rendered into two captured streams,
 * one for output and one for errors. Tests fill the maps with the items they need and leave out
 * those whose query should fail. Facts that don't come from a query, such as the exit code or the
 * headers, are set on the source itself.
 */
#include <gtest/gtest.h>

#include <map>

#include "test_driver_fixture.h"
#include "transfer/writeout.h"

using namespace zarntool;
using driver_test::CapturedStream;

namespace {

// Information items as a finished transfer would report them.
struct FakeTransferInfo {
  std::map<long, long> longs;
  std::map<long, double> doubles;
  std::map<long, zarn_off_t> offsets;
  std::map<long, const char*> texts;

  // The callbacks keep a pointer to this object and look values up when called, so it must outlive
  // the source. An id missing from the maps returns 1 and leaves the output untouched, like a
  // failed query.
  WriteOutSource source(const char* file_name = nullptr) const {
    WriteOutSource s;
    s.get_long = [this](ZARNINFO info, long* out) {
      auto it = longs.find(info);
      if (it == longs.end()) return 1;
      *out = it->second;
      return 0;
    };
    s.get_double = [this](ZARNINFO info, double* out) {
      auto it = doubles.find(info);
      if (it == doubles.end()) return 1;
      *out = it->second;
      return 0;
    };
    s.get_offset = [this](ZARNINFO info, zarn_off_t* out) {
      auto it = offsets.find(info);
      if (it == offsets.end()) return 1;
      *out = it->second;
      return 0;
    };
    s.get_text = [this](ZARNINFO info, const char** out) {
      auto it = texts.find(info);
      if (it == texts.end()) return 1;
      *out = it->second;
      return 0;
    };
    s.file_name = file_name;
    return s;
  }
};

struct Report {
  std::string out;
  std::string err;
};

Report run(const char* format, const WriteOutSource& source) {
  CapturedStream out, err;
  write_out_report(out.get(), err.get(), format, source);
  return {out.text(), err.text()};
}

}  // namespace

TEST(WriteOut, FormatsEveryKindOfValue) {
  FakeTransferInfo info;
  // A stored 0 still prints as three digits, "000", for the connect code.
  info.longs = {{0x200002, 200}, {0x20000B, 123}, {0x200028, 8080}, {0x200016, 0}};
  info.doubles = {{0x300009, 99.5}};
  // Microseconds and bytes, exact.
  info.offsets = {{0x600035, 1234560}, {0x600039, 999}, {0x600030, 5000000000LL}};
  // The null entry is a query that succeeds without a text, which is a different path from an id
  // that is in no map. Both print nothing.
  info.texts = {{0x100001, "http://h/x"}, {0x100012, nullptr}, {0x100029, "127.0.0.1"}};
  struct Case {
    const char* format;
    const char* expected;
  };
  // Times print in seconds, rounded to three decimals: 1234560 us gives 1.235 and 999 us gives
  // 0.001. Sequences that are unknown or cut short, including a lone percent sign or backslash at
  // the end, come out as written.
  const Case cases[] = {
      {"%{http_code}", "200"},
      {"%{HTTP_CODE}|%{response_code}", "200|200"},
      {"%{http_connect}", "000"},
      {"%{time_total}\\n", "1.235\n"},
      {"%{time_pretransfer}", "0.001"},
      {"%{size_download}", "5000000000"},  // beyond 32 bits
      {"%{speed_download}", "99.500"},
      {"%{size_header}:%{remote_port}", "123:8080"},
      {"%{url_effective} %{local_ip}", "http://h/x 127.0.0.1"},
      {"[%{content_type}]", "[]"},          // absent text prints nothing
      {"[%{time_connect}]", "[]"},          // failing query prints nothing
      {"[%{filename_effective}]", "[]"},    // body went to standard output
      {"100%%", "100%"},
      {"50%d", "50%d"},
      {"a%{b", "a%{b"},
      {"\\r\\t\\x", "\r\t\\x"},
      {"end%", "end%"},
      {"end\\", "end\\"},
  };
  for (const Case& c : cases) {
    Report r = run(c.format, info.source());
    EXPECT_EQ(r.out, c.expected) << c.format;
    EXPECT_EQ(r.err, "") << c.format;
  }
}

TEST(WriteOut, NamesUnknownVariablesOnTheErrorStreamAndGoesOn) {
  FakeTransferInfo info;
  Report r = run("%{nosuchvar}x%{another}y", info.source());
  // An unknown variable adds nothing to the output, and the text around it is kept.
  EXPECT_EQ(r.out, "xy");
  EXPECT_EQ(r.err,
            "zarn: unknown --write-out variable: 'nosuchvar'\n"
            "zarn: unknown --write-out variable: 'another'\n");
}

TEST(WriteOut, ShowsTheLocalFileName) {
  FakeTransferInfo info;
  EXPECT_EQ(run("%{filename_effective}", info.source("out.bin")).out, "out.bin");
}

TEST(WriteOut, ToolFactsAndResponseHeaders) {
  FakeTransferInfo info;
  info.longs = {{0x200002, 404}, {ZARNINFO_HTTP_VERSION, ZARN_HTTP_VERSION_1_1}};
  // Raw header lines with their CRLF, as well as a status line and the closing blank line. Names
  // are matched without regard to case. Blanks around a value are cut but those inside stay, so "
  // a b  " gives "a b".
  const std::string headers[] = {"HTTP/1.1 404 Not Found\r\n", "Content-Type: text/plain\r\n",
                                 "X-Empty:\r\n", "X-Spaced:  a b  \r\n", "\r\n"};
  WriteOutSource failed = info.source();
  failed.exit_code = 22;
  failed.error_message = "The requested URL returned error: 404";
  failed.url_number = 3;
  failed.headers = headers;
  WriteOutSource succeeded = info.source();
  // With no failure set, this message must not be printed.
  succeeded.error_message = "left over from an earlier URL";

  struct Case {
    const char* format;
    // A reference, so the rows read the two sources declared above. That is why the error message
    // is emptied only after the loop.
    const WriteOutSource& source;
    const char* expected;
  };
  // The onerror mark lets the rest of the format through only after a failure. On success, output
  // stops there and leaves "ok". A header name without its closing braces is printed as it stands.
  const Case cases[] = {
      {"%{exitcode} %{urlnum} %{http_version}", failed, "22 3 1.1"},
      {"[%{errormsg}]", failed, "[The requested URL returned error: 404]"},
      {"[%{errormsg}]", succeeded, "[]"},
      {"%{header{content-type}}|%{header{X-Spaced}}|%{header{x-empty}}|%{header{nope}}", failed,
       "text/plain|a b||"},
      {"ok%{onerror} failed %{exitcode}", failed, "ok failed 22"},
      {"ok%{onerror} failed %{exitcode}", succeeded, "ok"},
      {"%{header{x", failed, "%{header{x"},
  };
  for (const Case& c : cases) {
    Report r = run(c.format, c.source);
    EXPECT_EQ(r.out, c.expected) << c.format;
    EXPECT_EQ(r.err, "") << c.format;
  }
  // A library without an error text falls back to the code's generic text.
  failed.error_message = "";
  EXPECT_EQ(run("%{errormsg}", failed).out, zarn_easy_strerror(ZARNE_HTTP_RETURNED_ERROR));
}

TEST(WriteOut, JsonHoldsEveryVariableOnceWithEscapedTexts) {
  FakeTransferInfo info;
  info.longs = {{0x200002, 7}};
  info.texts = {{0x100001, "http://h/\"q\"\\\n\x01"}};
  WriteOutSource source = info.source("f");
  Report r = run("%{json}", source);
  EXPECT_NE(r.out.find("\"url_effective\":\"http://h/\\\"q\\\"\\\\\\n\\u0001\""), std::string::npos)
      << r.out;
  // Numbers stand without quotes.
  EXPECT_NE(r.out.find("\"response_code\":7,"), std::string::npos) << r.out;
  // http_code and response_code name the same value, so only one of them may appear.
  EXPECT_EQ(r.out.find("http_code"), std::string::npos);
  // A failed query gives null here, where a plain format would print nothing.
  EXPECT_NE(r.out.find("\"time_total\":null"), std::string::npos);
  EXPECT_NE(r.out.find("\"filename_effective\":\"f\""), std::string::npos);
  EXPECT_NE(r.out.find("\"exitcode\":0,\"errormsg\":\"\""), std::string::npos);
  EXPECT_EQ(r.out.front(), '{');
  // The object ends the output, with no newline after it.
  EXPECT_EQ(r.out.back(), '}');
}
