/*
 * Exercises the message printers, small time, string and number helpers, and the settings lists.
 * Output goes to an in-memory stream, so the exact line breaks and prefixes can be compared. The
 * settings tests place URLs, outputs and uploads in varying orders and then follow the entry list
 * to see which ones were paired. Several expectations pin down edge results, such as truncation
 * and cut lengths, that callers could notice if they changed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/settings.h"
#include "util/messages.h"
#include "util/utils.h"

using namespace zarntool;

namespace {

// Captures what a function writes to a FILE*.
class Capture {
 public:
  Capture() : stream_(open_memstream(&buffer_, &size_)) {}
  ~Capture() {
    // Close before freeing, because the stream still uses the buffer and may move it until it is
    // closed.
    if (stream_) fclose(stream_);
    free(buffer_);
  }
  FILE* stream() { return stream_; }
  std::string text() {
    // The buffer pointer and size are current only after a flush. More can be written afterwards,
    // and a later call returns the whole text again.
    fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  // These must be declared before `stream_`. Members are initialised in declaration order, and
  // opening the stream stores to both; if they came later, their own initialisers would overwrite
  // those values.
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};

std::string wrapped(const std::string& text) {
  Capture out;
  write_wrapped_warning(out.stream(), text.data(), text.size());
  return out.text();
}

}  // namespace

TEST(Warnf, ShortWarningIsOneLine) {
  EXPECT_EQ(wrapped("thirty characters of warning\n"), "Warning: thirty characters of warning\n");
}

TEST(Warnf, SeventyCharactersFitSeventyOneDoNot) {
  // 30 + 1 + 38 letters and blank plus the newline make 70; the `Warning: ` prefix is not counted.
  // One more letter forces a break after the blank, which stays at the end of the first line.
  std::string seventy = std::string(30, 'a') + " " + std::string(38, 'b') + "\n";
  ASSERT_EQ(seventy.size(), 70u);
  EXPECT_EQ(wrapped(seventy), "Warning: " + seventy);

  std::string seventy_one = std::string(30, 'a') + " " + std::string(39, 'b') + "\n";
  EXPECT_EQ(wrapped(seventy_one),
            "Warning: " + std::string(30, 'a') + " \nWarning: " + std::string(39, 'b') + "\n");
}

TEST(Warnf, NoBlankMeansHardCutAfterSeventy) {
  std::string word(100, 'x');
  // The second line ends without a newline because the input had none.
  EXPECT_EQ(wrapped(word), "Warning: " + std::string(70, 'x') + "\nWarning: " + std::string(30, 'x'));
}

TEST(Warnf, RemainderOfExactlySeventyIsNotCutAgain) {
  // The break after the blank takes 61 characters and leaves 69 + 1 = 70, which still fits on one
  // line.
  std::string first = std::string(60, 'a') + " ";
  std::string rest = std::string(69, 'c') + "\n";
  EXPECT_EQ(wrapped(first + rest), "Warning: " + first + "\nWarning: " + rest);
}

TEST(Warnf, MuteSilencesAndLongTextIsCutAt255) {
  GlobalSettings global;
  TransferSettings settings;
  settings.global = &global;
  Capture out;
  global.errors = out.stream();
  global.mute = 1;
  warnf(settings, "hidden\n");
  EXPECT_EQ(out.text(), "");

  global.mute = 0;
  std::string longtext(300, 'z');
  warnf(settings, "%s", longtext.c_str());
  std::string text = out.text();
  size_t letters = 0;
  // Letters are counted because wrapping puts prefixes and line breaks between them, and the
  // prefix contains no `z`.
  for (char c : text) letters += (c == 'z');
  EXPECT_EQ(letters, 255u);
}

TEST(Helpf, PrintsPrefixAndHintOrHintAlone) {
  Capture out;
  helpf(out.stream(), "option %s: %s\n", "-o", "requires parameter");
  // A null format skips the message and prints the hint alone.
  helpf(out.stream(), nullptr);
  EXPECT_EQ(out.text(),
            "zarn: option -o: requires parameter\n"
            "zarn: try 'zarn --help' or 'zarn --manual' for more information\n"
            "zarn: try 'zarn --help' or 'zarn --manual' for more information\n");
}

TEST(Time, DifferencesTruncateTowardZero) {
  timeval older{10, 0};
  EXPECT_EQ(tool_tvdiff(timeval{11, 999500}, older), 1999);
  EXPECT_EQ(tool_tvdiff(timeval{10, 500}, timeval{10, 0}), 0);
  // The true gap is 0.5 ms, yet the result is 1: seconds give 1000, and -999500 microseconds
  // truncate to -999 on their own. Truncating the total would give 0.
  EXPECT_EQ(tool_tvdiff(timeval{11, 0}, timeval{10, 999500}), 1);
  EXPECT_DOUBLE_EQ(tool_tvdiff_secs(timeval{12, 500000}, timeval{10, 0}), 2.5);
  EXPECT_DOUBLE_EQ(tool_tvdiff_secs(timeval{10, 250000}, timeval{10, 0}), 0.25);
}

TEST(RawCompare, FoldsOnlyAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    int equal;
  } cases[] = {
      {"Content-Type", "content-type", 1}, {"abc", "abcd", 0}, {"", "", 1},
      {"\xc9", "\xe9", 0},  // Latin-1 E acute, upper and lower: never folded
  };
  for (const Case& c : cases) EXPECT_EQ(Zarn_raw_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;

  // Despite the name, 1 means the strings match over the given length. A string that ends early
  // matches only if the other ends at the same place, and a length of 0 matches anything.
  EXPECT_EQ(Zarn_raw_nequal("type=", "TYPE=text", 5), 1);
  EXPECT_EQ(Zarn_raw_nequal("type=", "typ", 5), 0);
  EXPECT_EQ(Zarn_raw_nequal("ab", "ab", 5), 1);
  EXPECT_EQ(Zarn_raw_nequal("x", "y", 0), 1);

  char upper[8];
  // The limit of 8 exceeds the text, so copying has to stop at the terminator and include it.
  Zarn_strntoupper(upper, "aBc", sizeof(upper));
  EXPECT_STREQ(upper, "ABC");
}

TEST(Narrowing, DefinedResultsForValuesThatDoNotFit) {
  // The sign bit is dropped, so -1 becomes the largest int. The unsigned cases keep the low bits:
  // 0x12345 becomes 0x2345 in 16 bits.
  EXPECT_EQ(zarnx_sltosi(-1), 2147483647);
  EXPECT_EQ(zarnx_ultouc(0x1FF), 0xFF);
  EXPECT_EQ(zarnx_ultous(0x12345), 0x2345);
  EXPECT_EQ(zarnx_uztoso(~static_cast<size_t>(0)), INT64_MAX);
  EXPECT_EQ(zarnx_sitouz(-1), ~static_cast<size_t>(0));
}

TEST(Settings, EntryPlacementFollowsCursors) {
  TransferSettings s;
  // Outputs given first create the entries, and the URLs then fill them from the front, so the
  // pairs do not depend on which kind comes first.
  place_outfile(s, std::string("a"), false);
  place_outfile(s, std::string("b"), false);
  place_url(s, "U1");
  place_url(s, "U2");
  ASSERT_TRUE(s.url_entries);
  EXPECT_EQ(*s.url_entries->url, "U1");
  EXPECT_EQ(*s.url_entries->outfile, "a");
  EXPECT_EQ(*s.url_entries->next->url, "U2");
  EXPECT_EQ(*s.url_entries->next->outfile, "b");

  // With two URLs then two outputs, an upload goes to the entry that took "b".
  TransferSettings t;
  place_url(t, "U1");
  place_url(t, "U2");
  place_outfile(t, std::string("a"), false);
  place_outfile(t, std::string("b"), false);
  place_upload(t, "x");
  EXPECT_FALSE(t.url_entries->infile);
  EXPECT_EQ(*t.url_entries->next->infile, "x");

  TransferSettings u;
  place_upload(u, "");
  // An empty upload name still marks the entry as having an upload, together with the flag for no
  // upload.
  EXPECT_EQ(u.url_entries->flags, ENTRY_HAS_UPLOAD | ENTRY_NO_UPLOAD);
}

TEST(Settings, DefaultsAndChainRelease) {
  GlobalSettings global;
  global.chain = std::make_unique<TransferSettings>();
  // `chain` owns the blocks, while `first` and `last` are plain pointers into it and must be set
  // to match.
  global.first = global.last = global.chain.get();
  config_init(*global.first);
  EXPECT_EQ(global.first->max_redirs, 50);
  EXPECT_EQ(global.first->data_size, -1);
  EXPECT_EQ(global.first->proto, -1);
  EXPECT_EQ(global.first->proto_redir, -1041);
  config_append(global);
  config_append(global);
  // Two appends make three blocks, so two steps back from the last one reach the first.
  EXPECT_EQ(global.last->prev->prev, global.first);
  config_free(global);
  EXPECT_EQ(global.first, nullptr);
  EXPECT_FALSE(global.chain);
}

TEST(Settings, UploadAfterOutputsThatRanOffTheEndGoesToTheFirstFreeEntry) {
  // U1 -o a -o b -T x: "b" made a second entry, and the walk for -T starts
  // over at the first entry, which has no upload yet.
  TransferSettings s;
  place_url(s, "U1");
  place_outfile(s, std::string("a"), false);
  place_outfile(s, std::string("b"), false);
  place_upload(s, "x");
  EXPECT_EQ(*s.url_entries->infile, "x");
  EXPECT_FALSE(s.url_entries->next->infile);
  // Many pairs stay in order.
  TransferSettings many;
  for (int i = 0; i < 100; ++i) {
    // The output opens a new entry and the URL of the same round completes it, so pair i ends up
    // in entry i.
    place_outfile(many, "o" + std::to_string(i), false);
    place_url(many, "u" + std::to_string(i));
  }
  int i = 0;
  for (Getout* e = many.url_entries.get(); e; e = e->next.get(), ++i) {
    EXPECT_EQ(*e->url, "u" + std::to_string(i));
    EXPECT_EQ(*e->outfile, "o" + std::to_string(i));
  }
  // Shows that the list has exactly 100 entries; a shorter one would pass the checks inside the
  // loop.
  EXPECT_EQ(i, 100);
}
