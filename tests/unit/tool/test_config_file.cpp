/*
 * Checks how configuration files are found, read and applied to the transfer records. Most tests
 * write or pick a file, pass it to parseconfig or to the -K option, then look at the settings in
 * the global record list and at the collected warnings. Faulty lines only produce warnings and
 * reading goes on. The home directory tests change the environment and working directory, which
 * belong to the whole process, so they restore both.
 */
#include <unistd.h>

#include <cstdlib>

#include "cmdline/config_file.h"
#include "test_cmdline_fixture.h"

using namespace cmdline_test;

namespace {

// Without ZARN_TEST_DATA the path is derived from this source file: three parent steps lead from
// tests/unit/tool/test_config_file.cpp to tests, and data/cmdline is added to that.
std::string data_file(const std::string& name) {
  const char* root = getenv("ZARN_TEST_DATA");
  std::filesystem::path base =
      root ? std::filesystem::path(root)
           : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "data";
  return (base / "cmdline" / name).string();
}

// Warnings come wrapped at 79 columns; tests compare the joined text.
std::string unwrapped(std::string text) {
  // The searched text is 10 characters long, and each round removes one match, so the loop ends.
  // "a \nWarning: b" becomes "a b", while "a\nWarning: b" becomes "a\n#b", where "#" marks the
  // start of a separate warning.
  for (size_t at; (at = text.find("\nWarning: ")) != std::string::npos;) {
    // A wrap keeps the blank at the end of the cut line; a real line end does not.
    if (at > 0 && text[at - 1] == ' ')
      text.erase(at, 10);
    else
      text.replace(at, 10, "\n#");
  }
  return text;
}

// Sets an environment variable for one test and puts the old value back.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    // The old value is copied because the pointer from getenv may go stale once the variable is
    // changed.
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvOverride() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty when the variable was not set before, which the destructor must tell from a variable set
  // to "".
  std::optional<std::string> old_;
};

}  // namespace

class ConfigFile : public CmdlineTest {};

TEST_F(ConfigFile, LineFormsAndWarnings) {
  const std::string file = data_file("lines.zarnrc");
  ASSERT_EQ(parseconfig(file.c_str(), global), 0);
  EXPECT_EQ(urls(s()), (std::vector<std::string>{"http://a/1", "http://a/2", "http://a/3",
                                                 "http://a/4", "http://a/5"}));
  // Entries with no output name are skipped, so this list can be shorter than the list of URLs.
  std::vector<std::string> outs;
  for (const Getout* e = s().url_entries.get(); e; e = e->next.get())
    if (e->outfile) outs.push_back(*e->outfile);
  EXPECT_EQ(outs, (std::vector<std::string>{"name1", "two words", "two"}));
  EXPECT_EQ(global.trace_type, 3);
  EXPECT_EQ(s().user_agent, "t\tn\nq\"b\\xy");
  const std::string w = "Warning: " + file + ":";
  EXPECT_EQ(unwrapped(messages()),
            w + "13: warning: '--url=http://a/6' is unknown\n#" + file +
                ":15: warning: 'output' uses unquoted white space in the line that may cause "
                "side-effects!\n#" +
                file + ":16: warning: 'verbose' had unsupported trailing garbage\n#" + file +
                ":17: warning: 'output' requires parameter\n");
}

TEST_F(ConfigFile, CrLfLinesReadLikeLf) {
  ASSERT_EQ(parseconfig(data_file("crlf.zarnrc").c_str(), global), 0);
  EXPECT_EQ(urls(s()), (std::vector<std::string>{"http://c/1"}));
  EXPECT_EQ(s().url_entries->outfile, "out");
  EXPECT_EQ(messages(), "");
}

// The explicit length of 43 counts 24 bytes for the first line, NUL included, and 19 for the
// second. Without it the string would end at the NUL and the second line would never reach the
// file.
TEST_F(ConfigFile, NulByteEndsItsLineOnly) {
  // The rest of the line after a NUL is dropped; the next line is its own
  // option and never becomes part of this value.
  const std::string file = write_file(
      "nul.zarnrc", std::string("user-agent \"agent\0tail\"\nurl http://n/after\n", 43));
  ASSERT_EQ(parseconfig(file.c_str(), global), 0);
  EXPECT_EQ(s().user_agent, "agent");
  EXPECT_EQ(urls(s()), (std::vector<std::string>{"http://n/after"}));
}

TEST_F(ConfigFile, NextOpensRecords) {
  ASSERT_EQ(parseconfig(data_file("next.zarnrc").c_str(), global), 0);
  ASSERT_NE(global.first, global.last);
  TransferSettings* second = global.first->next.get();
  EXPECT_EQ(urls(*global.first), (std::vector<std::string>{"http://n/1"}));
  EXPECT_EQ(second->user_agent, "second");
  EXPECT_EQ(urls(*second), (std::vector<std::string>{"http://n/2"}));
  EXPECT_NE(second->next, nullptr);  // the closing --next opened one more
}

TEST_F(ConfigFile, NestingIsBounded) {
  // The file names itself, so every level sets the agent and then opens another level until the
  // limit stops it. The outermost call still returns 0, and the depth must be back at 0, or later
  // files would have fewer levels left.
  const std::string self = (scratch() / "self.zarnrc").string();
  write_file("self.zarnrc", "-A loop\nconfig " + self + "\n");
  ASSERT_EQ(parseconfig(self.c_str(), global), 0);
  EXPECT_EQ(s().user_agent, "loop");
  EXPECT_EQ(global.config_depth, 0);
  const std::string text = unwrapped(messages());
  EXPECT_NE(text.find("configuration files nest more than 10 deep"), std::string::npos) << text;
}

TEST_F(ConfigFile, MissingFiles) {
  // parseconfig itself is silent about a file it cannot open and just returns 1. The warning comes
  // with the -K option, which still lets the command line succeed.
  EXPECT_EQ(parseconfig((scratch() / "none").string().c_str(), global), 1);
  EXPECT_EQ(messages(), "");
  EXPECT_EQ(parse({"-K", "nowhere.rc"}), ARG_OK);
  EXPECT_EQ(messages(), "Warning: error trying read config from the 'nowhere.rc' file\n");
}

TEST_F(ConfigFile, KOptionFeedsTheNewestRecord) {
  // The first URL stays in record one and --next opens record two, which takes the file's URL. The
  // "next" inside the file opens record three, so both "-A after" and the command line's last URL
  // land there.
  const std::string file = write_file("k.rc", "url http://k/2\nnext\n-A after\n");
  EXPECT_EQ(parse({"http://k/1", "--next", "-K", file, "http://k/3"}), ARG_OK);
  TransferSettings* second = global.first->next.get();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(urls(*second), (std::vector<std::string>{"http://k/2"}));
  EXPECT_EQ(global.last->user_agent, "after");
  EXPECT_EQ(urls(*global.last), (std::vector<std::string>{"http://k/3"}));
}

TEST_F(ConfigFile, StandardInput) {
  const std::string file = write_file("in.rc", "url a b\nbogus\nurl c d\n");
  // The stream is swapped for the duration of the call and put back, since stdin is shared with
  // everything else in the process.
  FILE* saved = stdin;
  stdin = fopen(file.c_str(), "r");
  ASSERT_NE(stdin, nullptr);
  EXPECT_EQ(parse({"-K", "-"}), ARG_OK);
  fclose(stdin);
  stdin = saved;
  EXPECT_EQ(unwrapped(messages()),
            "Warning: -:1: warning: 'url' uses unquoted white space in the line that may cause "
            "side-effects!\n#<stdin>:2: warning: 'bogus' is unknown\n#<stdin>:3: warning: 'url' "
            "uses unquoted white space in the line that may cause side-effects!\n");
}

TEST_F(ConfigFile, DefaultFileInTheHomeDirectory) {
  write_file(".zarnrc", "-A from-home\n");
  // An empty ZARN_HOME counts as not set, so HOME decides.
  EnvOverride zarn_home("ZARN_HOME", "");
  // The temporary string lives only until the constructor returns. That is enough, as setenv
  // copies the value.
  EnvOverride home("HOME", scratch().string().c_str());
  EXPECT_EQ(homedir(), scratch().string());
  EXPECT_EQ(parseconfig(nullptr, global), 0);
  EXPECT_EQ(s().user_agent, "from-home");
}

TEST_F(ConfigFile, HomeDirectoryChoice) {
  {
    EnvOverride zarn_home("ZARN_HOME", "/zarn/home");
    EnvOverride home("HOME", "/plain/home");
    // With both variables set, ZARN_HOME wins. The braces end the overrides before the next pair
    // is made.
    EXPECT_EQ(homedir(), "/zarn/home");
  }
  {
    EnvOverride zarn_home("ZARN_HOME", nullptr);
    EnvOverride home("HOME", "");
    EXPECT_TRUE(homedir().has_value());  // the password database answers
  }
}

TEST_F(ConfigFile, OverlongHomeFallsBackToTheCurrentDirectory) {
  write_file(".zarnrc", "-A from-cwd\n");
  // The directory name is 505 characters long, or 513 with "/.zarnrc" added.
  EnvOverride zarn_home("ZARN_HOME", ("/" + std::string(504, 'h')).c_str());
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(scratch());
  EXPECT_EQ(parseconfig(nullptr, global), 0);
  std::filesystem::current_path(saved);
  EXPECT_EQ(s().user_agent, "from-cwd");
}
