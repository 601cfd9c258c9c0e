/*
 * Tests the public C interface for string lists and multipart forms. Lists grow through an append
 * that returns the head. Forms grow through the variadic zarn_formadd, which reads option and
 * value pairs up to ZARNFORM_END and links one new part behind the caller's first and last
 * pointers. Parts are chained by next, while further files of the same part hang off more. The
 * fixture holds one form per test and a temporary directory with a readable file.
 */
#include <gtest/gtest.h>
#include <zarn/zarn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// Returns copies, so the result outlives the list; a null list gives an empty vector.
std::vector<std::string> texts(const zarn_slist *list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.emplace_back(list->data);
  return out;
}

TEST(Slist, AppendsCopiesInOrder) {
  char text[] = "first";
  zarn_slist *list = zarn_slist_append(nullptr, text);
  ASSERT_NE(list, nullptr);
  text[0] = 'F';  // the list holds its own copy
  zarn_slist *same = zarn_slist_append(list, "second");
  // Appending to a list that has entries returns the same head; only the first append, to a null
  // list, creates one.
  EXPECT_EQ(same, list);
  list = zarn_slist_append(list, "");
  EXPECT_EQ(texts(list), (std::vector<std::string>{"first", "second", ""}));
  // The null result is compared and not assigned to list, because overwriting the head would lose
  // the only handle to the three entries. An empty string, by contrast, is a valid entry.
  EXPECT_EQ(zarn_slist_append(list, nullptr), nullptr);
  EXPECT_EQ(texts(list).size(), 3u);  // a refused append leaves the list intact
  zarn_slist_free_all(list);
  zarn_slist_free_all(nullptr);
}

// Owns a form under construction.
struct Form {
  // Both pointers start null, which means an empty form, and are passed to zarn_formadd by address
  // so that it can move them.
  zarn_httppost *first = nullptr;
  zarn_httppost *last = nullptr;
  // Frees from the head only: last points into the same chain and owns nothing of its own.
  ~Form() { zarn_formfree(first); }
  // Follows next alone, so a part with three files still counts as one.
  size_t parts() const {
    size_t n = 0;
    for (const zarn_httppost *p = first; p; p = p->next) ++n;
    return n;
  }
};

class FormAdd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("zarn_forms_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    readable_ = (dir_ / "value.txt").string();
    // The temporary stream is destroyed at the end of this statement, which closes the file and
    // puts its text on disk before the test body runs.
    std::ofstream(readable_) << "file value";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string readable_;
  Form form_;
};

TEST_F(FormAdd, PlainPartsCopyTheirTextAndChain) {
  std::string name = "field";
  std::string value = "hello";
  ASSERT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, name.c_str(),
                         ZARNFORM_COPYCONTENTS, value.c_str(), ZARNFORM_CONTENTTYPE, "text/plain",
                         ZARNFORM_END),
            ZARN_FORMADD_OK);
  // Overwrites the caller's strings with text of the same length, so a part that had kept pointers
  // to them would now read "XXXXX". The second part uses the PTR options with literals, which
  // outlive the form.
  name.assign("XXXXX");
  value.assign("XXXXX");
  ASSERT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_PTRNAME, "second",
                         ZARNFORM_PTRCONTENTS, "2", ZARNFORM_END),
            ZARN_FORMADD_OK);
  ASSERT_EQ(form_.parts(), 2u);
  const zarn_httppost *part = form_.first;
  EXPECT_STREQ(part->name, "field");
  EXPECT_EQ(part->namelength, 5);
  EXPECT_STREQ(part->contents, "hello");
  EXPECT_EQ(part->contentslength, 5);
  EXPECT_STREQ(part->contenttype, "text/plain");
  EXPECT_EQ(part->flags, 0);
  EXPECT_EQ(part->more, nullptr);
  // With two parts in the chain, last must have moved on to the second, where the next call will
  // append.
  EXPECT_EQ(form_.last, part->next);
  EXPECT_STREQ(form_.last->name, "second");
}

TEST_F(FormAdd, LengthsAllowEmbeddedNulBytes) {
  // Without explicit lengths "a\0b" would end after one character. The L suffix matters because a
  // variadic call does not convert an int to long.
  ASSERT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, "a\0b",
                         ZARNFORM_NAMELENGTH, 3L, ZARNFORM_COPYCONTENTS, "x\0y\0z",
                         ZARNFORM_CONTENTSLENGTH, 5L, ZARNFORM_END),
            ZARN_FORMADD_OK);
  EXPECT_EQ(form_.first->namelength, 3);
  // memcmp covers the bytes behind the zero, where a C string comparison would stop.
  EXPECT_EQ(std::memcmp(form_.first->name, "a\0b", 3), 0);
  EXPECT_EQ(form_.first->contentslength, 5);
  EXPECT_EQ(std::memcmp(form_.first->contents, "x\0y\0z", 5), 0);
}

TEST_F(FormAdd, SeveralFilesHangOffMoreWithTheirOwnTypeAndName) {
  // A content type or shown name applies to the file named just before it. So "text/plain" belongs
  // to a.txt alone, "shown.bin" to b.bin, and b.bin does not inherit the type of a.txt.
  ASSERT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, "f",
                         ZARNFORM_FILE, "a.txt", ZARNFORM_CONTENTTYPE, "text/plain",
                         ZARNFORM_FILE, "b.bin", ZARNFORM_FILENAME, "shown.bin",
                         ZARNFORM_FILE, "c.dat", ZARNFORM_END),
            ZARN_FORMADD_OK);
  ASSERT_EQ(form_.parts(), 1u);
  const zarn_httppost *a = form_.first;
  EXPECT_EQ(a->flags, ZARN_HTTPPOST_FILENAME);
  EXPECT_STREQ(a->contents, "a.txt");
  EXPECT_STREQ(a->contenttype, "text/plain");
  EXPECT_EQ(a->showfilename, nullptr);
  const zarn_httppost *b = a->more;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->flags, ZARN_HTTPPOST_FILENAME);
  EXPECT_STREQ(b->contents, "b.bin");
  EXPECT_EQ(b->contenttype, nullptr);
  EXPECT_STREQ(b->showfilename, "shown.bin");
  ASSERT_NE(b->more, nullptr);
  EXPECT_STREQ(b->more->contents, "c.dat");
  EXPECT_EQ(b->more->more, nullptr);
  EXPECT_EQ(a->next, nullptr);
}

TEST_F(FormAdd, ArrayFormAsTheToolBuildsIt) {
  const zarn_forms pairs[] = {
      {ZARNFORM_FILE, "a.txt"},
      {ZARNFORM_CONTENTTYPE, "text/plain"},
      {ZARNFORM_FILE, "b.txt"},
      {ZARNFORM_FILENAME, "x.txt"},
      {ZARNFORM_END, nullptr},
  };
  // Array entries are read as if they stood in the argument list at this point: the name given
  // directly before them applies to both files.
  ASSERT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, "f", ZARNFORM_ARRAY, pairs,
                         ZARNFORM_END),
            ZARN_FORMADD_OK);
  EXPECT_STREQ(form_.first->contenttype, "text/plain");
  ASSERT_NE(form_.first->more, nullptr);
  EXPECT_STREQ(form_.first->more->showfilename, "x.txt");

  // The value field of an array entry is a pointer, so a number has to travel as a cast integer.
  // Length 1 cuts "v;x" down to "v".
  const zarn_forms plain[] = {
      {ZARNFORM_COPYNAME, "n"},
      {ZARNFORM_COPYCONTENTS, "v;x"},
      {ZARNFORM_CONTENTSLENGTH, reinterpret_cast<const char *>(intptr_t{1})},
      {ZARNFORM_END, nullptr},
  };
  ASSERT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_ARRAY, plain, ZARNFORM_END),
            ZARN_FORMADD_OK);
  EXPECT_STREQ(form_.last->contents, "v");
}

TEST_F(FormAdd, FileContentIsCheckedButReadLater) {
  ASSERT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, "a",
                         ZARNFORM_FILECONTENT, readable_.c_str(), ZARNFORM_END),
            ZARN_FORMADD_OK);
  // The part holds the path and a flag, not the text "file value". A file that is missing is
  // refused by the call itself, and no part is added.
  EXPECT_EQ(form_.first->flags, ZARN_HTTPPOST_READFILE);
  EXPECT_EQ(form_.first->contents, readable_);
  const std::string missing = (dir_ / "missing.txt").string();
  EXPECT_NE(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, "b",
                         ZARNFORM_FILECONTENT, missing.c_str(), ZARNFORM_END),
            ZARN_FORMADD_OK);
  EXPECT_EQ(form_.parts(), 1u);
}

TEST_F(FormAdd, BufferAndHeadersAreCopied) {
  zarn_slist *headers = zarn_slist_append(nullptr, "X-One: 1");
  headers = zarn_slist_append(headers, "X-Two: 2");
  const char data[] = {'b', '\0', 'n'};
  ASSERT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, "up",
                         ZARNFORM_BUFFER, "data.bin", ZARNFORM_BUFFERPTR, data,
                         ZARNFORM_BUFFERLENGTH, 3L, ZARNFORM_CONTENTHEADER, headers, ZARNFORM_END),
            ZARN_FORMADD_OK);
  // Released before the part is inspected: the part must have its own copy of the headers, or the
  // checks below would read freed memory.
  zarn_slist_free_all(headers);
  const zarn_httppost *part = form_.first;
  EXPECT_EQ(part->flags, ZARN_HTTPPOST_BUFFER);
  EXPECT_STREQ(part->showfilename, "data.bin");
  ASSERT_EQ(part->bufferlength, 3);
  EXPECT_EQ(std::memcmp(part->buffer, data, 3), 0);
  EXPECT_EQ(texts(part->contentheader), (std::vector<std::string>{"X-One: 1", "X-Two: 2"}));
}

TEST_F(FormAdd, BadInputIsRefusedAndLeavesTheFormAlone) {
  ASSERT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, "keep",
                         ZARNFORM_COPYCONTENTS, "1", ZARNFORM_END),
            ZARN_FORMADD_OK);
  // A typed null, so that the variadic call passes a character pointer.
  const char *none = nullptr;
  const zarn_forms nested[] = {{ZARNFORM_ARRAY, nullptr}, {ZARNFORM_END, nullptr}};
  // Refused calls, in order: a second name, a second type for one file, a null name, an
  // unsupported option, a name without content, content without a name, text together with a file,
  // an array inside an array, and null form pointers.
  EXPECT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, "a", ZARNFORM_COPYNAME,
                         "b", ZARNFORM_COPYCONTENTS, "c", ZARNFORM_END),
            ZARN_FORMADD_OPTION_TWICE);
  EXPECT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, "a", ZARNFORM_FILE, "x",
                         ZARNFORM_CONTENTTYPE, "t/a", ZARNFORM_CONTENTTYPE, "t/b", ZARNFORM_END),
            ZARN_FORMADD_OPTION_TWICE);
  EXPECT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, none, ZARNFORM_END),
            ZARN_FORMADD_NULL);
  EXPECT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, "a", ZARNFORM_OBSOLETE,
                         "x", ZARNFORM_END),
            ZARN_FORMADD_UNKNOWN_OPTION);
  EXPECT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, "a", ZARNFORM_END),
            ZARN_FORMADD_INCOMPLETE);
  EXPECT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYCONTENTS, "no name",
                         ZARNFORM_END),
            ZARN_FORMADD_INCOMPLETE);
  EXPECT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, "a", ZARNFORM_COPYCONTENTS,
                         "c", ZARNFORM_FILE, "f", ZARNFORM_END),
            ZARN_FORMADD_INCOMPLETE);
  EXPECT_EQ(zarn_formadd(&form_.first, &form_.last, ZARNFORM_COPYNAME, "a", ZARNFORM_ARRAY,
                         nested, ZARNFORM_END),
            ZARN_FORMADD_ILLEGAL_ARRAY);
  EXPECT_EQ(zarn_formadd(nullptr, nullptr, ZARNFORM_COPYNAME, "a", ZARNFORM_END),
            ZARN_FORMADD_NULL);
  // Only "keep" may remain after the refusals, with last still on it; a part linked in before its
  // options were checked would show up here.
  ASSERT_EQ(form_.parts(), 1u);
  EXPECT_EQ(form_.last, form_.first);
}

}  // namespace
