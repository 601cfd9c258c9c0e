#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "codegen/easysrc.h"
#include "codegen/setopt.h"
#include "test_driver_fixture.h"

using namespace zarntool;
using driver_test::Records;

namespace {

std::vector<std::string> lines(const SList& section) {
  std::vector<std::string> out;
  for (const zarn_slist* node = section.get(); node; node = node->next) out.push_back(node->data);
  return out;
}

class Codegen : public ::testing::Test {
 protected:
  void SetUp() override {
    easysrc_discard_all();
    easysrc_form_count = easysrc_slist_count = 0;
    handle_ = zarn_easy_init();
    records_.global.handle = handle_;
    records_.global.libzarn = std::string("-");
  }
  void TearDown() override {
    easysrc_discard_all();
    zarn_easy_cleanup(handle_);
  }
  GlobalSettings* g() { return &records_.global; }
  std::vector<std::string> code() { return lines(easysrc_sections().code); }

  ZARN* handle_ = nullptr;
  Records records_;
};

size_t noop_write(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

TEST(EscapeStringLiteral, EscapesQuotesBackslashesAndControlBytes) {
  EXPECT_EQ(escape_string_literal("a\"b\\c\nd\re\tf\x01g\x1b"),
            "a\\\"b\\\\c\\nd\\re\\tf\\001g\\033");
  EXPECT_EQ(escape_string_literal("\xe9"), "\\351");
  EXPECT_EQ(escape_string_literal(""), "");
  EXPECT_EQ(escape_string_literal("plain text 100%"), "plain text 100%");
  // A trigraph must not survive: "??/" would turn the next quote into text.
  EXPECT_EQ(escape_string_literal("a?" "?/\"b?"), "a\\?\\?/\\\"b\\?");
}

TEST_F(Codegen, RecordsOnlyValuesThatDifferFromTheDefault) {
  EXPECT_EQ(tool_setopt(handle_, 0, g(), "ZARNOPT_VERBOSE", ZARNOPT_VERBOSE, 0L), 0);
  EXPECT_EQ(tool_setopt(handle_, 0, g(), "ZARNOPT_SSL_VERIFYPEER", ZARNOPT_SSL_VERIFYPEER, 1L), 0);
  tool_setopt(handle_, 0, g(), "ZARNOPT_SSL_VERIFYPEER", ZARNOPT_SSL_VERIFYPEER, 0L);
  tool_setopt(handle_, 0, g(), "ZARNOPT_MAXREDIRS", ZARNOPT_MAXREDIRS, 50L);
  tool_setopt(handle_, 1, g(), "ZARNOPT_RANGE", ZARNOPT_RANGE, static_cast<const char*>(nullptr));
  tool_setopt(handle_, 1, g(), "ZARNOPT_USERAGENT", ZARNOPT_USERAGENT, "");
  tool_setopt(handle_, 1, g(), "ZARNOPT_URL", ZARNOPT_URL, "http://h/\"q\"");
  tool_setopt(handle_, 0, g(), "ZARNOPT_INFILESIZE_LARGE", ZARNOPT_INFILESIZE_LARGE,
              static_cast<zarn_off_t>(0));
  tool_setopt(handle_, 0, g(), "ZARNOPT_RESUME_FROM_LARGE", ZARNOPT_RESUME_FROM_LARGE,
              static_cast<zarn_off_t>(100));
  EXPECT_EQ(code(), (std::vector<std::string>{
                        "zarn_easy_setopt(hnd, ZARNOPT_SSL_VERIFYPEER, 0L);",
                        "zarn_easy_setopt(hnd, ZARNOPT_MAXREDIRS, 50L);",
                        "zarn_easy_setopt(hnd, ZARNOPT_USERAGENT, \"\");",
                        "zarn_easy_setopt(hnd, ZARNOPT_URL, \"http://h/\\\"q\\\"\");",
                        "zarn_easy_setopt(hnd, ZARNOPT_RESUME_FROM_LARGE, (zarn_off_t)100);",
                    }));
  EXPECT_FALSE(easysrc_sections().toohard);
}

TEST_F(Codegen, PointersThatAreNotTextBecomeRemarks) {
  int data = 0;
  tool_setopt(handle_, 0, g(), "ZARNOPT_WRITEFUNCTION", ZARNOPT_WRITEFUNCTION, noop_write);
  tool_setopt(handle_, 0, g(), "ZARNOPT_WRITEDATA", ZARNOPT_WRITEDATA, &data);
  tool_setopt(handle_, 0, g(), "ZARNOPT_NOPROXY", ZARNOPT_NOPROXY, "local");
  EXPECT_EQ(lines(easysrc_sections().toohard),
            (std::vector<std::string>{"ZARNOPT_WRITEFUNCTION set to a functionpointer",
                                      "ZARNOPT_WRITEDATA set to a objectpointer",
                                      "ZARNOPT_NOPROXY set to a objectpointer"}));
  EXPECT_TRUE(code().empty());
}

TEST_F(Codegen, NothingIsRecordedWithoutLibzarn) {
  records_.global.libzarn.reset();
  tool_setopt(handle_, 0, g(), "ZARNOPT_VERBOSE", ZARNOPT_VERBOSE, 1L);
  tool_setopt_enum(handle_, g(), "ZARNOPT_HTTP_VERSION", ZARNOPT_HTTP_VERSION,
                   setopt_nv_ZARN_HTTP_VERSION, 1);
  EXPECT_TRUE(code().empty());
}

TEST_F(Codegen, EnumerationsUseTheirNamesWhenThereIsOne) {
  tool_setopt_enum(handle_, g(), "ZARNOPT_HTTP_VERSION", ZARNOPT_HTTP_VERSION,
                   setopt_nv_ZARN_HTTP_VERSION, 3);
  tool_setopt_enum(handle_, g(), "ZARNOPT_HTTP_VERSION", ZARNOPT_HTTP_VERSION,
                   setopt_nv_ZARN_HTTP_VERSION, 1);
  tool_setopt_enum(handle_, g(), "ZARNOPT_NETRC", ZARNOPT_NETRC, setopt_nv_ZARN_NETRC, 0);
  EXPECT_EQ(code(), (std::vector<std::string>{
                        "zarn_easy_setopt(hnd, ZARNOPT_HTTP_VERSION, 3L);",
                        "zarn_easy_setopt(hnd, ZARNOPT_HTTP_VERSION, (long)ZARN_HTTP_VERSION_1_0);",
                    }));
}

TEST_F(Codegen, FlagsSplitIntoAlignedLinesInTableOrder) {
  tool_setopt_bitmask(handle_, g(), "ZARNOPT_HTTPAUTH", ZARNOPT_HTTPAUTH, setopt_nv_ZARNAUTH, 0x3);
  std::string blanks(strlen("zarn_easy_setopt(hnd, ZARNOPT_HTTPAUTH, "), ' ');
  EXPECT_EQ(blanks.size(), 40u);
  EXPECT_EQ(code(), (std::vector<std::string>{
                        "zarn_easy_setopt(hnd, ZARNOPT_HTTPAUTH, (long)ZARNAUTH_BASIC |",
                        blanks + "(long)ZARNAUTH_DIGEST);",
                    }));
}

TEST_F(Codegen, FlagValuesWithSingleNamesAndRemainders) {
  struct Case {
    bool bitmask;
    const NameValuePair* table;
    long value;
    std::vector<std::string> lines;
  };
  const std::string lead = "zarn_easy_setopt(hnd, X, ";
  const std::string pad(lead.size(), ' ');
  const Case cases[] = {
      {true, setopt_nv_ZARNAUTH, -17, {lead + "(long)ZARNAUTH_ANY);"}},
      {true, setopt_nv_ZARNAUTH, 2147483648L, {lead + "(long)ZARNAUTH_ONLY);"}},
      {false, setopt_nv_ZARNPROTO, -1, {lead + "(long)ZARNPROTO_ALL);"}},
      {false, setopt_nv_ZARNPROTO, 0x5, {lead + "(long)ZARNPROTO_FTP |", pad + "(long)ZARNPROTO_HTTP);"}},
      {false, setopt_nv_ZARNPROTO, 0x1 | (1L << 40), {lead + "(long)ZARNPROTO_HTTP |", pad + "1099511627776L);"}},
      {false, setopt_nv_ZARNPROTO, static_cast<long>(0x8000000000000000UL), {lead + "-9223372036854775808L);"}},
      {true, setopt_nv_ZARNPROTO, static_cast<long>(0x8000000000000000UL), {lead + "9223372036854775808UL);"}},
  };
  for (const Case& c : cases) {
    easysrc_discard_all();
    // The library refuses X as an option only after the recording decision,
    // so record through the real option number and rename in the check.
    if (c.bitmask)
      tool_setopt_bitmask(handle_, g(), "X", ZARNOPT_PROXYAUTH, c.table,
                          static_cast<unsigned long>(c.value));
    else
      tool_setopt_flags(handle_, g(), "X", ZARNOPT_PROTOCOLS, c.table, c.value);
    EXPECT_EQ(code(), c.lines) << c.value;
  }
}

TEST_F(Codegen, ListsAndFormsGetNumberedVariables) {
  SList headers;
  headers.append("X-A: 1");
  headers.append("X-B: \"2\"");
  SList resolves;
  resolves.append("NOOP");
  tool_setopt_slist(handle_, g(), "ZARNOPT_HTTPHEADER", ZARNOPT_HTTPHEADER, headers.get());
  tool_setopt_slist(handle_, g(), "ZARNOPT_RESOLVE", ZARNOPT_RESOLVE, resolves.get());
  tool_setopt_slist(handle_, g(), "ZARNOPT_PROXYHEADER", ZARNOPT_PROXYHEADER, nullptr);

  zarn_httppost* first = nullptr;
  zarn_httppost* last = nullptr;
  ASSERT_EQ(zarn_formadd(&first, &last, ZARNFORM_COPYNAME, "name", ZARNFORM_COPYCONTENTS,
                         "va\"lue", ZARNFORM_END), 0);
  ASSERT_EQ(zarn_formadd(&first, &last, ZARNFORM_COPYNAME, "up", ZARNFORM_FILE, "/tmp/a.txt",
                         ZARNFORM_CONTENTTYPE, "text/plain", ZARNFORM_FILENAME, "shown.txt",
                         ZARNFORM_END), 0);
  tool_setopt_httppost(handle_, g(), "ZARNOPT_HTTPPOST", ZARNOPT_HTTPPOST, first);
  tool_setopt_httppost(handle_, g(), "ZARNOPT_HTTPPOST", ZARNOPT_HTTPPOST, first);

  EasySrcSections& s = easysrc_sections();
  EXPECT_EQ(lines(s.decl), (std::vector<std::string>{
                               "struct zarn_slist *slist1;", "struct zarn_slist *slist2;",
                               "struct zarn_httppost *post1;", "struct zarn_httppost *postend;",
                               "struct zarn_httppost *post2;"}));
  std::vector<std::string> data = lines(s.data);
  ASSERT_GE(data.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(data.begin(), data.begin() + 13),
            (std::vector<std::string>{
                "slist1 = NULL;",
                "slist1 = zarn_slist_append(slist1, \"X-A: 1\");",
                "slist1 = zarn_slist_append(slist1, \"X-B: \\\"2\\\"\");",
                "slist2 = NULL;",
                "slist2 = zarn_slist_append(slist2, \"NOOP\");",
                "post1 = NULL;",
                "postend = NULL;",
                "zarn_formadd(&post1, &postend,",
                "             ZARNFORM_COPYNAME, \"name\",",
                "             ZARNFORM_COPYCONTENTS, \"va\\\"lue\",",
                "             ZARNFORM_END);",
                "zarn_formadd(&post1, &postend,",
                "             ZARNFORM_COPYNAME, \"up\",",
            }));
  EXPECT_EQ(data[13], "             ZARNFORM_FILE, \"/tmp/a.txt\",");
  EXPECT_EQ(data[14], "             ZARNFORM_FILENAME, \"shown.txt\",");
  EXPECT_EQ(data[15], "             ZARNFORM_CONTENTTYPE, \"text/plain\",");
  EXPECT_EQ(lines(s.clean), (std::vector<std::string>{
                                "zarn_slist_free_all(slist1);", "slist1 = NULL;",
                                "zarn_slist_free_all(slist2);", "slist2 = NULL;",
                                "zarn_formfree(post1);", "post1 = NULL;",
                                "zarn_formfree(post2);", "post2 = NULL;"}));
  EXPECT_EQ(code(), (std::vector<std::string>{
                        "zarn_easy_setopt(hnd, ZARNOPT_HTTPHEADER, slist1);",
                        "zarn_easy_setopt(hnd, ZARNOPT_RESOLVE, slist2);",
                        "zarn_easy_setopt(hnd, ZARNOPT_HTTPPOST, post1);",
                        "zarn_easy_setopt(hnd, ZARNOPT_HTTPPOST, post2);"}));
  zarn_easy_setopt(handle_, ZARNOPT_HTTPPOST, static_cast<zarn_httppost*>(nullptr));
  zarn_formfree(first);
}

TEST_F(Codegen, WritesTheWholeProgram) {
  std::string path = testing::TempDir() + "zarn-codegen-test.c";
  records_.global.libzarn = path;
  int data = 0;
  ASSERT_EQ(easysrc_init(), 0);
  tool_setopt(handle_, 1, g(), "ZARNOPT_URL", ZARNOPT_URL, "http://h/1");
  tool_setopt(handle_, 0, g(), "ZARNOPT_WRITEDATA", ZARNOPT_WRITEDATA, &data);
  ASSERT_EQ(easysrc_perform(), 0);
  tool_setopt(handle_, 1, g(), "ZARNOPT_URL", ZARNOPT_URL, "http://h/2");
  ASSERT_EQ(easysrc_perform(), 0);
  ASSERT_EQ(easysrc_cleanup(), 0);
  dumpeasysrc(records_.global);
  EXPECT_FALSE(easysrc_sections().code);

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  remove(path.c_str());
  EXPECT_EQ(text.str(),
            "/********* Sample code generated by the zarn command line tool **********\n"
            " * All zarn_easy_setopt() options are documented at:\n"
            " * https://zarn.example.org/libzarn/zarn_easy_setopt.html\n"
            " ************************************************************************/\n"
            "#include <zarn/zarn.h>\n"
            "\n"
            "int main(int argc, char *argv[])\n"
            "{\n"
            "  ZARNcode ret;\n"
            "  ZARN *hnd;\n"
            "\n"
            "  hnd = zarn_easy_init();\n"
            "  zarn_easy_setopt(hnd, ZARNOPT_URL, \"http://h/1\");\n"
            "\n"
            "  /* Here is a list of options the zarn code used that cannot get generated\n"
            "     as source easily. You may select to either not use them or implement\n"
            "     them yourself.\n"
            "\n"
            "  ZARNOPT_WRITEDATA set to a objectpointer\n"
            "\n"
            "  */\n"
            "\n"
            "  ret = zarn_easy_perform(hnd);\n"
            "\n"
            "  zarn_easy_setopt(hnd, ZARNOPT_URL, \"http://h/2\");\n"
            "\n"
            "  ret = zarn_easy_perform(hnd);\n"
            "\n"
            "  zarn_easy_cleanup(hnd);\n"
            "  hnd = NULL;\n"
            "\n"
            "  return (int)ret;\n"
            "}\n"
            "/**** End of sample code ****/\n");
}

TEST_F(Codegen, UnwritableTargetFailsTheRun) {
  records_.global.libzarn = std::string("/nonexistent-dir/x.c");
  easysrc_init();
  dumpeasysrc(records_.global);
  EXPECT_EQ(records_.errors.text(),
            "zarn: Failed writing libzarn code to /nonexistent-dir/x.c: No such file or directory\n");
  EXPECT_EQ(records_.global.output_failure, ZARNE_WRITE_ERROR);
  EXPECT_FALSE(easysrc_sections().code);
}
