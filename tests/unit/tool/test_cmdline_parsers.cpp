/*
 * Checks the parsers that turn option text and files into numbers, offsets, strings, protocol sets
 * and method codes. The parsers report through a return code and write their value to a reference
 * argument, so the tests check both, and often preload the target to show whether a failed call
 * touched it. The number tests need no set-up. The file, protocol and enum tests build on
 * CmdlineTest, whose messages() gathers the warnings issued so far in the test.
 */
#include <unistd.h>

#include <chrono>
#include <climits>

#include "cmdline/parsers.h"
#include "test_cmdline_fixture.h"

using namespace cmdline_test;

TEST(NumberParsers, SignedAndUnsigned) {
  struct Case {
    const char* text;
    ArgResult num;
    ArgResult unum;
    long value;  // expected when num succeeds
  };
  // Leading blanks are accepted but trailing text is not. Twenty nines overflow a long, yet the
  // call still succeeds with the value clamped to LONG_MAX, whereas str2offset rejects the same
  // text.
  const Case cases[] = {
      {"12", ARG_OK, ARG_OK, 12},
      {" 7", ARG_OK, ARG_OK, 7},
      {"-3", ARG_OK, ARG_NEGATIVE, -3},
      {"12abc", ARG_BAD_NUMBER, ARG_BAD_NUMBER, 0},
      {"", ARG_BAD_NUMBER, ARG_BAD_NUMBER, 0},
      {"abc", ARG_BAD_NUMBER, ARG_BAD_NUMBER, 0},
      {"0x10", ARG_BAD_NUMBER, ARG_BAD_NUMBER, 0},  // base 10 only
      {"99999999999999999999", ARG_OK, ARG_OK, LONG_MAX},
  };
  for (const Case& c : cases) {
    // 555 appears in no case, so finding it afterwards proves that a failed parse left the target
    // alone: "12abc" must not leave 12 behind.
    long value = 555;
    EXPECT_EQ(str2num(value, c.text), c.num) << c.text;
    EXPECT_EQ(value, c.num == ARG_OK ? c.value : 555) << c.text;
    long unsigned_value = 0;
    EXPECT_EQ(str2unum(unsigned_value, c.text), c.unum) << c.text;
  }
  long value = 0;
  EXPECT_EQ(str2num(value, nullptr), ARG_BAD_NUMBER);
}

TEST(NumberParsers, Doubles) {
  double value = 0;
  EXPECT_EQ(str2udouble(value, "2.5"), ARG_OK);
  EXPECT_DOUBLE_EQ(value, 2.5);
  EXPECT_EQ(str2udouble(value, "-0.5"), ARG_NEGATIVE);
  // The target is preset again so that the two failing calls can be seen to store nothing, not
  // even the 1.5 at the front of "1.5s".
  value = 1;
  EXPECT_EQ(str2double(value, "1.5s"), ARG_BAD_NUMBER);
  EXPECT_EQ(str2double(value, ""), ARG_BAD_NUMBER);
  EXPECT_DOUBLE_EQ(value, 1);
}

TEST(NumberParsers, SecondsToMilliseconds) {
  EXPECT_EQ(seconds_to_ms(0), 0);
  EXPECT_EQ(seconds_to_ms(0.0009), 1);  // a positive limit never becomes "none"
  EXPECT_EQ(seconds_to_ms(1e-300), 1);
  EXPECT_EQ(seconds_to_ms(2.5), 2500);
  // 9e15 seconds times 1000 is 9e18, just below the 64-bit limit of about 9.22e18. A double holds
  // that number exactly, so it can be compared for equality.
  EXPECT_EQ(seconds_to_ms(9e15), 9000000000000000000L);
}

TEST(NumberParsers, Offsets) {
  struct Case {
    const char* text;
    ArgResult result;
    zarn_off_t value;
  };
  // The prefix picks the base: 0x1f is 16 + 15 = 31 and 017 is 8 + 7 = 15. A minus sign in first
  // place is refused with the value still 0, but after a blank the number is parsed first, so -1
  // is stored although the result is an error. Overflow stores LLONG_MAX and fails.
  const Case cases[] = {
      {"0x1f", ARG_OK, 31},
      {"017", ARG_OK, 15},
      {"100", ARG_OK, 100},
      {"-1", ARG_NEGATIVE, 0},
      {" -1", ARG_NEGATIVE, -1},
      {"99999999999999999999", ARG_BAD_NUMBER, LLONG_MAX},
      {"12k", ARG_BAD_NUMBER, 12},  // the number read so far stays
      {"", ARG_BAD_NUMBER, 0},
  };
  for (const Case& c : cases) {
    zarn_off_t value = 0;
    EXPECT_EQ(str2offset(value, c.text), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

class FileParsers : public CmdlineTest {
 protected:
  // The caller must fclose the result. Every call rewrites the same file "f", so finish with one
  // stream before opening the next.
  FILE* open(const std::string& bytes) { return fopen(write_file("f", bytes).c_str(), "rb"); }
};

TEST_F(FileParsers, StringJoinsLinesWithoutLineEnds) {
  struct Case {
    std::string bytes;
    OptString text;
  };
  const Case cases[] = {
      {"a\r\nb\r\nc\r\n", "abc"},
      {"ab\ncd", "abcd"},
      {"x\ry\nz", "xz"},  // a carriage return drops the rest of its piece
      {"", std::nullopt},
      {std::string(600, 'q') + "\n", std::string(600, 'q')},
  };
  for (const Case& c : cases) {
    FILE* file = open(c.bytes);
    // Starting from a filled value shows that an empty file clears it to no value at all, rather
    // than to an empty string.
    OptString text = "stale";
    EXPECT_EQ(file2string(text, file), ARG_OK);
    EXPECT_EQ(text, c.text) << c.bytes;
    fclose(file);
  }
  OptString text = "stale";
  EXPECT_EQ(file2string(text, nullptr), ARG_OK);
  EXPECT_FALSE(text);
}

TEST_F(FileParsers, MemoryKeepsEveryByte) {
  std::string bytes(5000, 'a');
  // The NUL inside and the line feed at the end would be lost by code that relied on strlen or
  // stripped line ends as file2string does.
  bytes[10] = '\0';
  bytes[4999] = '\n';
  FILE* file = open(bytes);
  OptString read;
  EXPECT_EQ(file2memory(read, file), ARG_OK);
  fclose(file);
  EXPECT_EQ(read, bytes);

  file = open("");
  EXPECT_EQ(file2memory(read, file), ARG_OK);
  EXPECT_FALSE(read);
  fclose(file);
  EXPECT_EQ(file2memory(read, nullptr), ARG_OK);
  EXPECT_FALSE(read);
}

// A pipe is read with poll(2) and read(2): what its writer sent and closed
// arrives whole; a writer that stays silent ends the read at the deadline.
TEST_F(FileParsers, PipesAreReadUnderTheDeadline) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FILE* reader = fdopen(ends[0], "rb");
  ASSERT_NE(reader, nullptr);
  // Three bytes fit in the pipe's buffer, so one thread can write first and read later without
  // blocking.
  ASSERT_EQ(write(ends[1], "a\nb", 3), 3);
  ReadLimits limits;
  limits.deadline = ReadLimits::Clock::now() + std::chrono::milliseconds(50);
  OptString read;
  // The write end is still open, so after three bytes there is no end of file and the read waits
  // out the 50 ms. A timeout shares its result code with other failures; the flags in limits tell
  // them apart.
  EXPECT_EQ(file2memory(read, reader, &limits), ARG_NO_MEMORY);
  EXPECT_TRUE(limits.timed_out);
  EXPECT_FALSE(limits.too_large);

  // Only closing the last write end gives the reader an end of file. Without it the next read
  // would run to its deadline too.
  close(ends[1]);
  // A fresh object drops the timed_out flag left by the first read. The 30 seconds are just a
  // bound against hanging, as the end of file is already there.
  limits = ReadLimits{};
  limits.deadline = ReadLimits::Clock::now() + std::chrono::seconds(30);
  EXPECT_EQ(file2string(read, reader, &limits), ARG_OK);
  EXPECT_FALSE(read);  // the bytes went to the first read; the end is all that is left
  EXPECT_FALSE(limits.timed_out);
  // fdopen handed ends[0] to the stream, so fclose closes the descriptor as well and it must not
  // be closed again.
  fclose(reader);

  ASSERT_EQ(pipe(ends), 0);
  reader = fdopen(ends[0], "rb");
  ASSERT_EQ(write(ends[1], "x\ny\n", 4), 4);
  close(ends[1]);
  limits = ReadLimits{};
  limits.deadline = ReadLimits::Clock::now() + std::chrono::seconds(30);
  EXPECT_EQ(file2string(read, reader, &limits), ARG_OK);
  EXPECT_EQ(read, "xy");
  fclose(reader);
}

class Proto2num : public CmdlineTest {};

TEST_F(Proto2num, Words) {
  struct Case {
    long before;
    const char* text;
    int result;
    long after;
    bool warns;
  };
  // The cases show the bits http 1, https 2, ftp 4 and file 1024. "=" replaces the set, "-"
  // removes, and "+" or no sign adds, so "=http,https" gives 1 and then 1 | 2 = 3. An unknown word
  // after "=" still empties the set, while a bare one leaves 7 as it was. For "-+=ftp" the "="
  // decides: 4, where "+" would give 7 and "-" would give 3.
  const Case cases[] = {
      {-1, "=http,https", 0, 3, false},
      {0, "=http,https", 0, 3, false},
      {-1, "-file", 0, ~1024L, false},
      {0, "http,-ftps", 0, 1, false},
      {0, "+HTTP,,ftp", 0, 5, false},
      {7, "=foo", 0, 0, true},
      {7, "foo", 0, 7, true},
      {7, "-+=ftp", 0, 4, false},  // the last modifier wins
      {0, "+", 1, 0, false},
      {0, "*http", 1, 0, false},
      {5, "=all", 0, -1, false},
  };
  for (const Case& c : cases) {
    long set = c.before;
    // Messages pile up over the whole loop, so the search begins where this case's output starts.
    // Otherwise the first warning would count for all later cases.
    const size_t seen = messages().size();
    EXPECT_EQ(proto2num(s(), set, c.text), c.result) << c.text;
    // After a failure the content of the set is not part of the contract.
    if (c.result == 0) {
      EXPECT_EQ(set, c.after) << c.text;
    }
    EXPECT_EQ(messages().find("unrecognized protocol", seen) != std::string::npos, c.warns)
        << c.text;
  }
  long set = 0;
  EXPECT_EQ(proto2num(s(), set, nullptr), 1);
}

TEST_F(Proto2num, WarningNamesTheWord) {
  long set = 0;
  proto2num(s(), set, "=foo");
  EXPECT_EQ(messages(), "Warning: unrecognized protocol 'foo'\n");
}

class EnumWords : public CmdlineTest {};

TEST_F(EnumWords, KnownAndDefaults) {
  EXPECT_EQ(ftpfilemethod(s(), "NOCWD"), 2);
  EXPECT_EQ(ftpfilemethod(s(), "singlecwd"), 3);
  EXPECT_EQ(ftpcccmethod(s(), "Active"), 2);
  EXPECT_EQ(delegation(s(), "always"), 2);
  // Known words match in either case and must be silent. Checking here also means the comparison
  // below sees just the three warnings for unknown words.
  EXPECT_EQ(messages(), "");
  EXPECT_EQ(ftpfilemethod(s(), "cwd"), 1);
  EXPECT_EQ(ftpcccmethod(s(), "x"), 1);
  EXPECT_EQ(delegation(s(), "y"), 0);
  EXPECT_EQ(messages(),
            "Warning: unrecognized ftp file method 'cwd', using default\n"
            "Warning: unrecognized ftp CCC method 'x', using default\n"
            "Warning: unrecognized delegation method 'y', using none\n");
}

TEST(Cleanarg, BlanksKeepingLength) {
  // This has to be an array, since cleanarg overwrites the characters in place and a string
  // literal may not be written to.
  char secret[] = "user:pw";
  cleanarg(secret);
  EXPECT_STREQ(secret, "       ");
  cleanarg(nullptr);
}
