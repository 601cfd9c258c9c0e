/*
 * Checks the shell completion data in two stages: first that the entries agree with the option
 * table in names, arguments, letters and help, then that the bash, zsh and fish writers turn
 * entries into correctly quoted text. The second stage uses two entries made by hand, so it does
 * not depend on the real options.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "help/completions.h"

using namespace zarntool;

TEST(Completions, EveryOptionHasAnEntryWithHelp) {
  std::map<std::string, CompletionEntry> by_name;
  for (const CompletionEntry& e : completion_entries()) {
    EXPECT_FALSE(e.summary.empty()) << e.long_name;
    EXPECT_TRUE(by_name.emplace(e.long_name, e).second) << "twice: " << e.long_name;
  }
  for (const OptionRow& row : option_table()) {
    std::string name(row.long_name);
    while (name.back() == ' ') name.pop_back();  // "capath "
    // This must stop the test, because operator[] on the next line would quietly insert an empty
    // entry for a missing name.
    ASSERT_TRUE(by_name.count(name)) << name;
    EXPECT_EQ(by_name[name].takes_argument, row.takes_argument) << name;
  }
  // Letters and help come from the usage text, or from the row sharing a code.
  EXPECT_EQ(by_name["location"].letter, 'L');
  EXPECT_EQ(by_name["location"].summary, "Follow redirections (H)");
  EXPECT_EQ(by_name["output"].summary, "Save the body to FILE rather than standard output");
  EXPECT_EQ(by_name["http-request"].summary, by_name["request"].summary);
  // The help is shared with "request" but the letter is not, so one letter is never offered for
  // both names.
  EXPECT_EQ(by_name["http-request"].letter, 0);
  EXPECT_EQ(by_name["no-buffer"].letter, 'N');
  EXPECT_EQ(by_name["buffer"].letter, 0);
  EXPECT_EQ(by_name["disable"].letter, 'q');
}

TEST(Completions, ShellTextsQuoteTheHelp) {
  std::vector<CompletionEntry> entries = {
      {"plain", 0, false, "Say 'hi' [now]: or later"},
      {"value", 'v', true, "Take a value"},
  };
  std::string bash = bash_completion(entries);
  EXPECT_NE(bash.find("compgen -W '--plain --value'"), std::string::npos) << bash;
  EXPECT_NE(bash.find("    --value|-v)\n"), std::string::npos) << bash;
  std::string zsh = zsh_completion(entries);
  // A zsh single-quoted string cannot hold a quote, so it is closed, an escaped quote added, and
  // reopened. Brackets and colons separate the fields of a zsh option spec and need backslashes.
  EXPECT_NE(zsh.find("'--plain[Say '\\''hi'\\'' \\[now\\]\\: or later]'"), std::string::npos) << zsh;
  EXPECT_NE(zsh.find("'-v[Take a value]:value:_files'"), std::string::npos) << zsh;
  std::string fish = fish_completion(entries);
  // Inside fish single quotes a backslash is enough to escape a quote, and brackets and colons
  // stay as they are.
  EXPECT_NE(fish.find("complete -c zarn -l plain -d 'Say \\'hi\\' [now]: or later'\n"),
            std::string::npos) << fish;
  EXPECT_NE(fish.find("complete -c zarn -s v -l value -r -d 'Take a value'\n"), std::string::npos);
}
