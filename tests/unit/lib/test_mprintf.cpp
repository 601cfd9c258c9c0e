/*
 * Checks the printf family: conversions, argument numbering, stored text and returned lengths.
 * Most tests go through format, which copies the allocated text, frees it, and turns a null result
 * into "<null>" so that a refusal compares like any other output. The bounded, unbounded and
 * stream forms are called directly, because their return value and what they store have to be
 * checked separately.
 */
#include <gtest/gtest.h>
#include <zarn/zarn.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace {

// Formats through the allocating entry point; "<null>" when it refused.
template <typename... Args>
std::string format(const char *fmt, Args... args) {
  char *text = zarn_maprintf(fmt, args...);
  if (!text) return "<null>";
  std::string copy(text);
  zarn_free(text);
  return copy;
}

TEST(Mprintf, LengthModifiersMatchTheCLibrary) {
  EXPECT_EQ(format("%zu", SIZE_MAX), std::to_string(SIZE_MAX));
  EXPECT_EQ(format("%zd", static_cast<ssize_t>(-5)), "-5");
  EXPECT_EQ(format("%zx", static_cast<size_t>(255)), "ff");
  EXPECT_EQ(format("%lld", LLONG_MIN), std::to_string(LLONG_MIN));
  EXPECT_EQ(format("%llu", ULLONG_MAX), std::to_string(ULLONG_MAX));
  EXPECT_EQ(format("%ld %lu", -7L, ULONG_MAX), "-7 " + std::to_string(ULONG_MAX));
  // The values arrive as int and are cut to the modifier's width: 70000 - 65536 = 4464 for h, and
  // 300 - 256 = 44 for hh.
  EXPECT_EQ(format("%hd %hu", 70000, 70000), "4464 4464");
  EXPECT_EQ(format("%hhd %hhu", 300, 300), "44 44");
  EXPECT_EQ(format("%jd", INTMAX_MIN), std::to_string(INTMAX_MIN));
  EXPECT_EQ(format("%td", static_cast<ptrdiff_t>(-9)), "-9");
  EXPECT_EQ(format("%d %i %u", INT_MIN, 42, UINT_MAX),
            std::to_string(INT_MIN) + " 42 " + std::to_string(UINT_MAX));
}

TEST(Mprintf, FlagsWidthsAndOtherConversions) {
  EXPECT_EQ(format("[%5d|%-5d|%05d|%+d]", 42, 42, 42, 42), "[   42|42   |00042|+42]");
  EXPECT_EQ(format("%x %X %#o %#x", 255u, 255u, 8u, 255u), "ff FF 010 0xff");
  EXPECT_EQ(format("%.2f %e %g", 3.14159, 1500.0, 0.5), "3.14 1.500000e+03 0.5");
  EXPECT_EQ(format("%Lf", 2.5L), "2.500000");
  EXPECT_EQ(format("%c%c", 'o', 'k'), "ok");
  // A negative width taken from an argument means left-aligned, so -4 pads on the right.
  EXPECT_EQ(format("[%*d|%*d]", 4, 7, -4, 7), "[   7|7   ]");
  EXPECT_EQ(format("%.*s", 3, "abcdef"), "abc");
  EXPECT_EQ(format("%.3s", "ab"), "ab");
  EXPECT_EQ(format("100%% %s", "sure"), "100% sure");
  EXPECT_EQ(format("%300s", "x"), std::string(299, ' ') + "x");
  EXPECT_EQ(format("no conversions"), "no conversions");
}

TEST(Mprintf, NullTextPrintsNil) {
  const char *none = nullptr;
  EXPECT_EQ(format("%s", none), "(nil)");
  // The replacement text is padded like any string: five characters in a width of 7 leave two
  // spaces.
  EXPECT_EQ(format("[%7s]", none), "[  (nil)]");
}

TEST(Mprintf, PositionalArguments) {
  EXPECT_EQ(format("%2$s %1$s", "world", "hello"), "hello world");
  EXPECT_EQ(format("%1$d %1$d %2$zu", 3, static_cast<size_t>(4)), "3 3 4");
  // The width comes from argument 1 and the value from argument 2, giving 42 in five columns.
  EXPECT_EQ(format("%2$*1$d", 5, 42), "   42");
  // Mixing numbered and sequential arguments cannot be read safely.
  EXPECT_EQ(format("%1$d %d", 1, 2), "<null>");
  // A gap leaves the type of an argument unknown.
  EXPECT_EQ(format("%2$d", 1, 2), "<null>");
}

TEST(Mprintf, CountConversionStoresCharactersSoFar) {
  int count = -1;
  size_t size_count = 0;
  // %n stores 3 after "abc"; the hyphen makes it 4 for %zn, which writes a size_t. Neither adds
  // output.
  EXPECT_EQ(format("abc%n-%zn", &count, &size_count), "abc-");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(size_count, 4u);
}

TEST(Mprintf, BoundedFormsStoreWhatFitsAndCountTheWhole) {
  char buffer[8];
  // Eight bytes hold seven characters and the terminator, yet the result is the full length, 11.
  // "1234567" below fits exactly.
  EXPECT_EQ(zarn_msnprintf(buffer, sizeof buffer, "%s", "hello world"), 11);
  EXPECT_STREQ(buffer, "hello w");
  EXPECT_EQ(zarn_msnprintf(buffer, sizeof buffer, "%d", 1234567), 7);
  EXPECT_STREQ(buffer, "1234567");
  EXPECT_EQ(zarn_msnprintf(buffer, 1, "abc"), 3);
  EXPECT_STREQ(buffer, "");
  buffer[0] = 'x';
  EXPECT_EQ(zarn_msnprintf(buffer, 0, "abc"), 3);
  EXPECT_EQ(buffer[0], 'x');  // nothing written at all
  EXPECT_EQ(zarn_msnprintf(nullptr, 0, "%s-%d", "ab", 10), 5);  // size probe

  char big[32];
  EXPECT_EQ(zarn_msprintf(big, "%s=%zu", "n", static_cast<size_t>(12)), 4);
  EXPECT_STREQ(big, "n=12");
}

TEST(Mprintf, StreamFormsWriteAndReturnLength) {
  FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(zarn_mfprintf(file, "%s:%03d\n", "line", 7), 9);
  // The stream is both written and read, and C requires a repositioning call between the two.
  std::rewind(file);
  char read_back[32] = {};
  ASSERT_NE(std::fgets(read_back, sizeof read_back, file), nullptr);
  EXPECT_STREQ(read_back, "line:007\n");
  std::fclose(file);
  // A null stream is reported as -1, not dereferenced.
  EXPECT_EQ(zarn_mfprintf(nullptr, "x"), -1);
}

}  // namespace
