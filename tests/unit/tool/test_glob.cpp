/*
 * Tests the expansion of URL patterns with `{a,b}` sets and `[1-9]` ranges. `glob_url` parses the
 * text into a pattern and a combination count, and `glob_next_url` then steps that pattern through
 * its URLs. `glob_match_url` fills `#1`, `#2` and so on from the pattern's current values, so the
 * tests step at least once before calling it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "glob/glob.h"

using namespace zarntool;

namespace {

std::vector<std::string> expand(const std::string& text) {
  std::unique_ptr<GlobPattern> pattern;
  uint64_t count = 0;
  EXPECT_EQ(glob_url(pattern, text, count, nullptr), 0) << text;
  std::vector<std::string> urls;
  if (!pattern) return urls;
  for (;;) {
    std::optional<std::string> next;
    EXPECT_EQ(glob_next_url(next, *pattern), 0);
    // The end is an empty optional, not an empty string, because `{a,,b}` yields an empty URL as a
    // valid result.
    if (!next) break;
    urls.push_back(*next);
    // Stops a pattern that never reports its end; the oversized list then fails the comparison.
    if (urls.size() > 1000) break;
  }
  return urls;
}

// Runs glob_url and returns what it wrote to the error stream.
std::string glob_error(const std::string& text, int expected_code = 3) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* errors = open_memstream(&buffer, &size);
  std::unique_ptr<GlobPattern> pattern;
  uint64_t count = 0;
  EXPECT_EQ(glob_url(pattern, text, count, errors), expected_code) << text;
  // A failed parse must leave no pattern and a count of 1.
  EXPECT_EQ(pattern, nullptr);
  EXPECT_EQ(count, 1u);
  // The buffer and size are valid only after a flush or close, so the stream is closed before they
  // are read. The buffer belongs to the caller and is freed here.
  fclose(errors);
  std::string out(buffer, size);
  free(buffer);
  return out;
}

}  // namespace

TEST(Glob, ExpandsInOdometerOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> urls;
  };
  // The rightmost part changes fastest. A leading zero fixes the width, so `[01-10:3]` gives 01,
  // 04, 07, 10, while `[1-10:3]` gives 1, 4, 7, 10. Bracketed IPv6 addresses stay literal text,
  // and a backslash is dropped only before a special character.
  const Case cases[] = {
      {"", {""}},
      {"plain", {"plain"}},
      {"x{a,b}[1-2]y", {"xa1y", "xa2y", "xb1y", "xb2y"}},
      {"{a,,b}", {"a", "", "b"}},
      {"{,}", {"", ""}},
      {"[01-10:3]", {"01", "04", "07", "10"}},
      {"[1-10:3]", {"1", "4", "7", "10"}},
      {"[a-z:5]", {"a", "f", "k", "p", "u", "z"}},
      {"[8-11]", {"8", "9", "10", "11"}},
      {"[1-1]", {"1"}},
      {"http://[::1]:80/[1-2]", {"http://[::1]:80/1", "http://[::1]:80/2"}},
      {"h/[fe80::1%25eth0]/", {"h/[fe80::1%25eth0]/"}},
      {"a\\{b\\}\\[c\\]", {"a{b}[c]"}},
      {"a\\xb", {"a\\xb"}},
      {"{a\\,b,c\\}}", {"a,b", "c}"}},
  };
  for (const Case& c : cases) EXPECT_EQ(expand(c.text), c.urls) << c.text;
}

TEST(Glob, CountsEveryRangeValueEvenWithSteps) {
  std::unique_ptr<GlobPattern> pattern;
  uint64_t count = 0;
  ASSERT_EQ(glob_url(pattern, "{a,b,c}[1-10:3][a-b]", count, nullptr), 0);
  // The step is ignored in the count: 3 * 10 * 2 is 60, although `[1-10:3]` has four values and
  // expansion would give 3 * 4 * 2, or 24 URLs.
  EXPECT_EQ(count, 3u * 10u * 2u);
}

TEST(Glob, StaysExhaustedAfterTheLastCombination) {
  std::unique_ptr<GlobPattern> pattern;
  uint64_t count = 0;
  ASSERT_EQ(glob_url(pattern, "{a,b}", count, nullptr), 0);
  std::optional<std::string> next;
  // These two calls use up `a` and `b`; later calls must still succeed and leave `next` empty.
  glob_next_url(next, *pattern);
  glob_next_url(next, *pattern);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(glob_next_url(next, *pattern), 0);
    EXPECT_FALSE(next);
  }
}

TEST(Glob, ReportsErrorsWithTheirColumns) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from one and may point just past the text: `[5-1]` has five characters and
  // reports column 6. The range from 0 to 18446744073709551615 has 2^64 values, one more than a
  // 64-bit count can hold, whereas a bound that does not itself fit is reported as a bad range.
  const Case cases[] = {
      {"ab}c", "unmatched close brace/bracket in column 3"},
      {"a]", "unmatched close brace/bracket in column 2"},
      {"xy{a,b", "unmatched brace in column 3"},
      {"{a{b}", "nested brace in column 3"},
      {"{a[b}", "nested brace in column 3"},
      {"{a]}", "unexpected close bracket in column 3"},
      {"x{}", "empty string within braces in column 3"},
      {"[a-a]", "bad range in column 6"},
      {"[z-a]", "bad range in column 6"},
      {"[a-z", "bad range in column 5"},
      {"[a-zx", "bad range in column 5"},
      {"[a-c:3]", "bad range in column 8"},
      {"[5-1]", "bad range in column 6"},
      {"[1:2]", "bad range in column 3"},
      {"[1-5:9]", "bad range in column 8"},
      {"[1-5", "bad range in column 5"},
      {"[-1-5]", "bad range specification in column 2"},
      {"a[", "bad range specification in column 3"},
      {"[0-18446744073709551615]", "range overflow in column 25"},
      {"[1-99999999999999999999]", "bad range in column 24"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glob_error(c.text), std::string("zarn: (3) [globbing] ") + c.message + "\n") << c.text;
}

// Each range is 14 characters long and fits on its own, so the error comes when the second is
// multiplied in, at column 29, just after both.
TEST(Glob, DetectsOverflowOfTheProductOfSets) {
  // 2^32 * 2^32 combinations do not fit the count.
  EXPECT_EQ(glob_error("[0-4294967295][0-4294967295]"),
            "zarn: (3) [globbing] range overflow in column 29\n");
}

TEST(Glob, LimitsPatternsToOneHundredParts) {
  std::string exactly_100;
  // Literal text and sets both count as parts, so 50 repeats of `x{a}` make 100 parts in 200
  // characters. The added `y` would be part 101, at column 201.
  for (int i = 0; i < 50; ++i) exactly_100 += "x{a}";
  std::unique_ptr<GlobPattern> pattern;
  uint64_t count = 0;
  EXPECT_EQ(glob_url(pattern, exactly_100, count, nullptr), 0);
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->parts.size(), 100u);

  std::string too_many = exactly_100 + "y";
  EXPECT_EQ(glob_error(too_many), "zarn: (3) [globbing] too many globs in column 201\n");
}

TEST(Glob, SilentWithoutErrorStream) {
  std::unique_ptr<GlobPattern> pattern;
  // Starting from 7 shows that the failure itself writes the 1.
  uint64_t count = 7;
  EXPECT_EQ(glob_url(pattern, "{a", count, nullptr), 3);
  EXPECT_EQ(count, 1u);
}

TEST(GlobMatch, SubstitutesCurrentValues) {
  std::unique_ptr<GlobPattern> pattern;
  uint64_t count = 0;
  ASSERT_EQ(glob_url(pattern, "http://h/{a,b}/x[001-100]", count, nullptr), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> url;
    ASSERT_EQ(glob_next_url(url, *pattern), 0);
    std::string name;
    // `#0`, `#3` and `#12` name no existing set and stay as written; `#12` is not taken as `#1`
    // followed by a 2. The padding of `[001-100]` carries over to the name.
    ASSERT_EQ(glob_match_url(name, "f_#1_#2.txt #0 #3 #x # #12", *pattern), 0);
    names.push_back(name);
  }
  EXPECT_EQ(names[0], "f_a_001.txt #0 #3 #x # #12");
  EXPECT_EQ(names[2], "f_a_003.txt #0 #3 #x # #12");

  std::string copy;
  ASSERT_EQ(glob_match_url(copy, "", *pattern), 0);
  EXPECT_EQ(copy, "");
}

TEST(GlobMatch, NumbersOnlySetsAndRanges) {
  std::unique_ptr<GlobPattern> pattern;
  uint64_t count = 0;
  ASSERT_EQ(glob_url(pattern, "[a-b]lit{x,y}", count, nullptr), 0);
  std::optional<std::string> url;
  glob_next_url(url, *pattern);
  glob_next_url(url, *pattern);
  std::string name;
  // The literal `lit` gets no number, so `{x,y}` is `#2`. The first step gives "alitx" and the
  // second "ality", hence "ya".
  ASSERT_EQ(glob_match_url(name, "#2#1", *pattern), 0);
  EXPECT_EQ(*url, "ality");
  EXPECT_EQ(name, "ya");
}
