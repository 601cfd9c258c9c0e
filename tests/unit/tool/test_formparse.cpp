/*
 * Checks how form option text such as `a=b` or `f=@file;type=x/y` becomes a linked list of form
 * parts. Most tests feed one string through `add`, which appends to the list held in the fixture's
 * settings, and then look at the tail through `last`. Parts are chained by `next`, while
 * additional files of one part hang off `more`, so the two chains are walked by separate helpers.
 * The closing tests call the word reader and the file entry list directly, without the fixture.
 */
#include <cstring>

#include "cmdline/formparse.h"
#include "test_cmdline_fixture.h"

using namespace cmdline_test;

namespace {

struct FileSeen {
  std::string name;
  std::string type;
  std::string shown;
};

// Turns a null pointer into an empty string, because building a std::string from null is
// undefined. An absent type and an empty one therefore look the same in FileSeen.
std::string text(const char* p) { return p ? p : ""; }

// The files of one part, in order: the part itself, then its `more` chain.
std::vector<FileSeen> files_of(const zarn_httppost* part) {
  std::vector<FileSeen> out;
  for (const zarn_httppost* f = part; f; f = f->more)
    out.push_back({text(f->contents), text(f->contenttype), text(f->showfilename)});
  return out;
}

bool operator==(const FileSeen& a, const FileSeen& b) {
  return a.name == b.name && a.type == b.type && a.shown == b.shown;
}

// gtest finds this through the namespace of FileSeen and uses it to print readable values when a
// vector comparison fails.
std::ostream& operator<<(std::ostream& out, const FileSeen& f) {
  return out << "{" << f.name << "|" << f.type << "|" << f.shown << "}";
}

}  // namespace

class FormParse : public CmdlineTest {
 protected:
  // Passes the addresses of both list ends so the parser can append to them. A result of 0 means
  // the input was accepted.
  int add(const std::string& input, bool literal = false) {
    return formparse(s(), input.c_str(), &s().form.first, &s().form.last, literal);
  }
  // Counts along `next`, so `f=@a.txt,b.txt` adds one part, not two.
  int parts() {
    int count = 0;
    for (const zarn_httppost* p = s().form.first; p; p = p->next) ++count;
    return count;
  }
  // Dereferences the tail without a check, so an `add` that appended a part must come first.
  const zarn_httppost& last() { return *s().form.last; }
};

TEST_F(FormParse, LiteralValueKeepsEverything) {
  ASSERT_EQ(add("a=@b;type=x/y", true), 0);
  EXPECT_STREQ(last().name, "a");
  EXPECT_STREQ(last().contents, "@b;type=x/y");
  EXPECT_EQ(last().contenttype, nullptr);
  EXPECT_EQ(last().flags & (ZARN_HTTPPOST_FILENAME | ZARN_HTTPPOST_READFILE), 0);
}

TEST_F(FormParse, PlainValues) {
  ASSERT_EQ(add("a=hello;TYPE=x/y"), 0);  // the plain search for ";type=" is case-sensitive
  EXPECT_STREQ(last().contents, "hello;TYPE=x/y");
  EXPECT_EQ(last().contenttype, nullptr);
  ASSERT_EQ(add("b=hi;type=text/x;charset=a"), 0);
  EXPECT_STREQ(last().contents, "hi");
  EXPECT_STREQ(last().contenttype, "text/x;charset=a");
  // An empty value still makes a part, and its contents are an empty string, not null.
  ASSERT_EQ(add("c="), 0);
  EXPECT_STREQ(last().contents, "");
  EXPECT_EQ(parts(), 3);
}

TEST_F(FormParse, ValueFromFile) {
  const std::string file = write_file("f.txt", "file body");
  ASSERT_EQ(add("a=<" + file + ";type=text/plain"), 0);
  EXPECT_STREQ(last().name, "a");
  EXPECT_STREQ(last().contenttype, "text/plain");
  EXPECT_NE(last().flags & ZARN_HTTPPOST_READFILE, 0);
  // The part holds the path, not the text "file body"; the READFILE flag marks the contents as the
  // name of a file to read.
  EXPECT_EQ(text(last().contents), file);
}

TEST_F(FormParse, FileParts) {
  struct Case {
    std::string input;
    std::vector<FileSeen> files;
  };
  // A type may contain its own parameter, so `;charset=utf-8` stays in the type while `;filename=`
  // ends it. Inside quotes `\"` and `\\` lose their backslash, and text between the closing quote
  // and the next separator is dropped: `"q\"u\\o"te` gives `q"u\o`. A quote that is never closed
  // is kept as an ordinary character.
  const Case cases[] = {
      {"f=@a.txt,b.txt", {{"a.txt", "", ""}, {"b.txt", "", ""}}},
      {"f=@a.txt;type=text/plain,b.txt;filename=x.txt",
       {{"a.txt", "text/plain", ""}, {"b.txt", "", "x.txt"}}},
      {"f=@\"a;b.txt\"", {{"a;b.txt", "", ""}}},
      {"f=@\"q\\\"u\\\\o\"te;type=a/b", {{"q\"u\\o", "a/b", ""}}},
      {"f=@a.txt; type=text/plain", {{"a.txt", "text/plain", ""}}},
      {"f=@a.txt;Type=Text/Plain", {{"a.txt", "Text/Plain", ""}}},
      {"f=@a.txt;type=text/plain;charset=utf-8", {{"a.txt", "text/plain;charset=utf-8", ""}}},
      {"f=@a.txt;type=text/plain;filename=s.txt", {{"a.txt", "text/plain", "s.txt"}}},
      {"f=@a.txt;FILENAME=\"x,y\";type=a/b", {{"a.txt", "a/b", "x,y"}}},
      {"f=@\"unclosed", {{"\"unclosed", "", ""}}},
  };
  // The list keeps growing over the cases, so each check looks at the newest part.
  for (const Case& c : cases) {
    ASSERT_EQ(add(c.input), 0) << c.input;
    EXPECT_STREQ(last().name, "f") << c.input;
    EXPECT_NE(last().flags & ZARN_HTTPPOST_FILENAME, 0) << c.input;
    EXPECT_EQ(files_of(&last()), c.files) << c.input;
  }
  EXPECT_EQ(messages(), "");
}

TEST_F(FormParse, UnknownFileParameterWarns) {
  ASSERT_EQ(add("f=@a.txt;foo=bar"), 0);
  EXPECT_EQ(files_of(&last()), (std::vector<FileSeen>{{"a.txt", "", ""}}));
  EXPECT_EQ(messages(), "Warning: skip unknown form field: foo=bar\n");
}

TEST_F(FormParse, EmptyFileListsAddNothing) {
  // Nothing but separators after `@` counts as success, yet no part is appended.
  EXPECT_EQ(add("f=@"), 0);
  EXPECT_EQ(add("f=@,"), 0);
  EXPECT_EQ(parts(), 0);
}

TEST_F(FormParse, Failures) {
  struct Case {
    std::string input;
    const char* message;
  };
  const Case cases[] = {
      {"=x", "Warning: Illegally formatted input field!\n"},
      {"abc", "Warning: Illegally formatted input field!\n"},
      {"f=@a.txt;type=text", "Warning: Illegally formatted content-type field!\n"},
      {"f=@a.txt;type=/plain", "Warning: Illegally formatted content-type field!\n"},
      {"f=@a.txt;type=text/" + std::string(128, 'x'),
       "Warning: Illegally formatted content-type field!\n"},
  };
  for (const Case& c : cases) {
    // Messages pile up over the loop; remembering the old length lets each case compare just its
    // own warning.
    const size_t seen = messages().size();
    EXPECT_NE(add(c.input), 0) << c.input;
    EXPECT_EQ(messages().substr(seen), c.message) << c.input;
  }
  // A rejected input must leave no partly built part behind.
  EXPECT_EQ(parts(), 0);
}

TEST_F(FormParse, LongNameIsCut) {
  // The cut affects just the stored name: the value after the 300 letters is still found.
  ASSERT_EQ(add(std::string(300, 'n') + "=v"), 0);
  EXPECT_EQ(std::string(last().name), std::string(255, 'n'));
  EXPECT_STREQ(last().contents, "v");
}

TEST_F(FormParse, FormOptionChoosesFormPost) {
  EXPECT_EQ(option("-F", "a=b"), ARG_OK);
  EXPECT_EQ(s().request_kind, HTTPREQ_FORMPOST);
  EXPECT_EQ(option("-F", "bad"), ARG_BAD_USE);
  // `--form-string` takes the value literally, so `<y` is not read as a file name.
  EXPECT_EQ(option("--form-string", "x=<y"), ARG_OK);
  EXPECT_STREQ(last().contents, "<y");
}

TEST(ReadFormWord, Words) {
  struct Case {
    const char* input;
    const char* word;
    char stops_at;  // character under the cursor afterwards
  };
  const Case cases[] = {
      {"abc;rest", "abc", ';'},
      {"abc,rest", "abc", ','},
      {"abc", "abc", '\0'},
      {"\"a;b\"x;y", "a;b", ';'},
      {"\"a\\\"b\"", "a\"b", '\0'},
      {"\"a\\xb\"", "a\\xb", '\0'},
      {"\"", "\"", '\0'},
      {"\"open;x", "\"open", ';'},
  };
  for (const Case& c : cases) {
    // The word is unescaped and terminated in place, so the reader needs a writable copy, not the
    // literal.
    std::string buffer(c.input);
    char* cursor = buffer.data();
    char* end = nullptr;
    char* word = read_form_word(cursor, end);
    // Look at the cursor before writing the terminator. For `abc;rest` both `end` and the cursor
    // point at the `;`, which the write replaces.
    EXPECT_EQ(*cursor, c.stops_at) << c.input;
    *end = '\0';
    EXPECT_STREQ(word, c.word) << c.input;
  }
}

TEST(MultiFiles, ListOrderAndRelease) {
  FormFileEntry* first = nullptr;
  FormFileEntry* last = nullptr;
  // One call can append several entries: the file, then its type and its shown name where these
  // are not null. Two calls therefore give four entries here.
  ASSERT_NE(AddMultiFiles("a", "t/x", nullptr, first, last), nullptr);
  ASSERT_NE(AddMultiFiles("b", nullptr, "shown", first, last), nullptr);
  std::vector<std::pair<int, std::string>> seen;
  for (FormFileEntry* e = first; e; e = e->next) seen.emplace_back(e->form_option, e->value);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{ZARNFORM_FILE, "a"},
                                                            {ZARNFORM_CONTENTTYPE, "t/x"},
                                                            {ZARNFORM_FILE, "b"},
                                                            {ZARNFORM_FILENAME, "shown"}}));
  // Takes the head by reference and the tail by address so that both can be reset, leaving no
  // dangling pointer to the released entries.
  FreeMultiInfo(first, &last);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(last, nullptr);
}
