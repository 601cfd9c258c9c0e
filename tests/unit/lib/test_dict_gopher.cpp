// DICT commands and reply shapes, and GOPHER request lines, from URL parts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/dict/command.h"
#include "proto/gopher/selector.h"

namespace {

using zarn::dict::command_for_path;
using zarn::dict::quote_word;
using zarn::dict::ReplyReader;

TEST(DictCommand, FromUrlPaths) {
  struct Case {
    const char* path;
    const char* command;
  };
  // The path is split at ':' before it is percent-decoded. The word comes first in the URL but
  // last in the command; a missing or empty database becomes "!" and a missing strategy ".", while
  // a trailing number is dropped. Paths that are neither define nor match are sent as they are,
  // with colons turned into spaces.
  for (const Case& c : {
           Case{"/d:hacker", "DEFINE ! hacker"},
           Case{"/D:hacker:jargon", "DEFINE jargon hacker"},
           Case{"/define:hacker:*:2", "DEFINE * hacker"},
           Case{"/lookup:hacker::", "DEFINE ! hacker"},
           Case{"/m:hack", "MATCH ! . hack"},
           Case{"/m:hack:jargon:prefix", "MATCH jargon prefix hack"},
           Case{"/find:hack::soundex:1", "MATCH ! soundex hack"},
           Case{"/MATCH:hack:*", "MATCH * . hack"},
           Case{"/d:two%20words", "DEFINE ! \"two words\""},
           Case{"/d:it%27s", "DEFINE ! \"it's\""},
           Case{"/d:say%22hi%22%5C", "DEFINE ! \"say\\\"hi\\\"\\\\\""},
           Case{"/d:a%3Ab", "DEFINE ! a:b"},            // an encoded colon is no separator
           Case{"/show:db", "show db"},
           Case{"/SHOW:INFO:jargon", "SHOW INFO jargon"},
           Case{"/status", "status"},
           Case{"/show%20strat", "show strat"},
       }) {
    std::string command, error;
    ASSERT_EQ(command_for_path(c.path, command, error), ZARNE_OK) << c.path << ": " << error;
    EXPECT_EQ(command, c.command) << c.path;
  }
}

TEST(DictCommand, RefusesPathsThatNameNothingOrBreakLines) {
  // An encoded CR or LF would end the command early and let the URL add one of its own, such as
  // QUIT. The other paths leave the word or the whole command empty, or hold a broken escape.
  for (const char* path : {"/", "", "/d:", "/m::jargon", "/d:x%0D%0AQUIT", "/show%0Adb",
                           "/d:bad%zz", "/%20"}) {
    std::string command, error;
    EXPECT_EQ(command_for_path(path, command, error), ZARNE_URL_MALFORMAT) << path;
    EXPECT_FALSE(error.empty());
  }
}

TEST(DictCommand, QuotesOnlyWhatIsNoAtom) {
  EXPECT_EQ(quote_word("plain-word!"), "plain-word!");
  // Without quotes an empty word would vanish from the command and shift its parameters.
  EXPECT_EQ(quote_word(""), "\"\"");
  EXPECT_EQ(quote_word("tab\there"), "\"tab\there\"");
}

TEST(DictReplies, FinalRepliesEndAnswersAndTextIsSkipped) {
  // One reader takes all lines in order, because the meaning of a line depends on those before it.
  // Rows cannot be moved freely.
  ReplyReader reader;
  // The number is the code of a reply that ends an answer, and 0 means there is more to read. 151
  // and 110 open a text that lasts until a line with a single dot, so "250 ok" inside it gives 0,
  // as does "..stuffed". 2500 fails because a status has exactly three digits.
  std::vector<std::pair<std::string, int>> lines = {
      {"220 dictd ready <auth.mime> <1.2@host>", 220},
      {"250 ok", 250},
      {"150 2 definitions retrieved", 0},
      {"151 \"hacker\" jargon \"Jargon File\"", 0},
      {"hacker n. [originally, someone who makes furniture with an axe]", 0},
      {"250 ok inside the text is no status", 0},
      {"..stuffed", 0},
      {".", 0},
      {"151 \"hacker\" other \"Other\"", 0},
      {".", 0},
      {"250 ok [d/m/c = 2/0/30; 0.000r 0.000u 0.000s]", 250},
      {"552 no match [d/m/c = 0/0/0; 0.000r 0.000u 0.000s]", 552},
      {"110 1 databases present", 0},
      {"jargon \"Jargon File\"", 0},
      {".", 0},
      {"250 ok", 250},
      {"2500 not a status", 0},
  };
  for (const auto& [line, code] : lines) EXPECT_EQ(reader.line(line), code) << line;
}

TEST(GopherRequest, FromUrlParts) {
  struct Case {
    const char* path;
    bool has_query;
    const char* query;
    const char* line;
  };
  // The character after the first slash is the item type and is not sent. For type 7 a query
  // becomes the search text behind a tab, unless the path already has an encoded tab; then, as for
  // other types, it stays in the selector with its '?'.
  for (const Case& c : {
           Case{"/", false, "", "\r\n"},
           Case{"", false, "", "\r\n"},
           Case{"/1", false, "", "\r\n"},
           Case{"/0/docs/readme.txt", false, "", "/docs/readme.txt\r\n"},
           Case{"/9/file%20with%20spaces.bin", false, "", "/file with spaces.bin\r\n"},
           Case{"/7/search%09gopher%20holes", false, "", "/search\tgopher holes\r\n"},
           Case{"/7/search", true, "gopher", "/search\tgopher\r\n"},
           Case{"/0/page", true, "x=1", "/page?x=1\r\n"},      // no search item: part of the selector
           Case{"/7/s%09a", true, "b", "/s\ta?b\r\n"},
           Case{"/1selector-without-slash", false, "", "selector-without-slash\r\n"},
       }) {
    std::string line, error;
    ASSERT_EQ(zarn::gopher::request_line(c.path, c.has_query, c.query, line, error), ZARNE_OK)
        << c.path;
    EXPECT_EQ(line, c.line) << c.path;
  }
}

TEST(GopherRequest, RefusesLineBreaksAndBadEscapes) {
  // A line break would end the request early, so it is refused in the selector and in the search
  // text after %09 alike.
  for (const char* path : {"/0/a%0d%0aevil", "/0/a%0A", "/0/%zz", "/7/s%09q%0D"}) {
    std::string line, error;
    EXPECT_EQ(zarn::gopher::request_line(path, false, "", line, error), ZARNE_URL_MALFORMAT) << path;
  }
}

}  // namespace
