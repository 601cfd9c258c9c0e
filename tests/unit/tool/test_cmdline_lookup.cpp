#include <cstring>
#include <set>

#include "cmdline/option_actions.h"
#include "cmdline/option_table.h"
#include "test_cmdline_fixture.h"

using namespace cmdline_test;

TEST(OptionTable, FixedRowsAndEveryCodeHasAnAction) {
  auto table = option_table();
  ASSERT_EQ(table.size(), 186u);
  EXPECT_STREQ(table[0].long_name, "url");
  EXPECT_STREQ(table[117].long_name, "capath ");
  EXPECT_STREQ(table[117].code, "Eg");
  EXPECT_STREQ(table[176].long_name, "xattr");
  EXPECT_STREQ(table[177].long_name, "json");  // additions follow the original rows
  for (const OptionRow& row : table) EXPECT_NE(find_action(row.code), nullptr) << row.code;
  // Each single letter dispatches on itself alone, so it needs its own action.
  std::set<char> letters;
  for (const OptionRow& row : table) letters.insert(row.code[0]);
  for (char letter : letters) {
    if (letter == '$') continue;  // only two-letter members
    const char key[2] = {letter, '\0'};
    EXPECT_NE(find_action(key), nullptr) << key;
  }
}

TEST(OptionTable, SingleLetterTakesTheFirstRowOfItsFamily) {
  EXPECT_STREQ(find_letter_option('E')->long_name, "cert");
  EXPECT_STREQ(find_letter_option('*')->long_name, "url");
  EXPECT_STREQ(find_letter_option('0')->long_name, "http1.0");
  EXPECT_EQ(find_letter_option('\0'), nullptr);
  EXPECT_EQ(find_letter_option('W'), nullptr);
  EXPECT_STREQ(find_letter_option('Z')->long_name, "parallel");
}

TEST(OptionLookup, LongNames) {
  struct Case {
    const char* word;
    LookupStatus status;
    const char* name;  // selected row, when found
    bool toggle;
  };
  const Case cases[] = {
      {"verb", LookupStatus::found, "verbose", true},
      {"ver", LookupStatus::ambiguous, nullptr, true},
      {"proxy", LookupStatus::found, "proxy", true},  // exact hit beats prefixes
      {"VERBOSE", LookupStatus::found, "verbose", true},
      {"Verbose", LookupStatus::found, "verbose", true},
      {"NO-verbose", LookupStatus::unknown, nullptr, true},
      {"no-verb", LookupStatus::unknown, nullptr, false},
      {"no-verbose", LookupStatus::found, "verbose", false},
      {"capath", LookupStatus::found, "capath ", true},
      {"capa", LookupStatus::found, "capath ", true},
      {"ca", LookupStatus::ambiguous, nullptr, true},
      {"kr", LookupStatus::ambiguous, nullptr, true},
      {"krb", LookupStatus::found, "krb", true},
      {"url=x", LookupStatus::unknown, nullptr, true},
      {"http1.1", LookupStatus::found, "http1.1", true},
      {"no-keepalive", LookupStatus::found, "keepalive", false},
      {"jso", LookupStatus::found, "json", true},
      {"fail", LookupStatus::found, "fail", true},
      {"fail-w", LookupStatus::found, "fail-with-body", true},
      {"fai", LookupStatus::ambiguous, nullptr, true},
      {"retry-conn", LookupStatus::found, "retry-connrefused", true},
      {"no-retry-all-errors", LookupStatus::found, "retry-all-errors", false},
      {"http2", LookupStatus::found, "http2", true},
      {"http2-p", LookupStatus::found, "http2-prior-knowledge", true},
      {"tlsv1.3", LookupStatus::found, "tlsv1.3", true},
      {"hst", LookupStatus::found, "hsts", true},
  };
  for (const Case& c : cases) {
    LongLookup found = find_long_option(c.word);
    EXPECT_EQ(found.status, c.status) << c.word;
    if (c.name && found.row) {
      EXPECT_STREQ(found.row->long_name, c.name) << c.word;
    }
    if (c.status == LookupStatus::found) {
      EXPECT_EQ(found.toggle, c.toggle) << c.word;
    }
  }
}

class ArgLoop : public CmdlineTest {};

struct FailureCase {
  std::vector<std::string> words;
  int result;
  const char* line;
};

class ArgFailure : public CmdlineTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ArgFailure, PrintsTheFailureLineAndTheHint) {
  EXPECT_EQ(parse(GetParam().words), GetParam().result);
  EXPECT_EQ(messages(), std::string(GetParam().line) +
                            "zarn: try 'zarn --help' or 'zarn --manual' for more information\n");
}

INSTANTIATE_TEST_SUITE_P(
    Words, ArgFailure,
    ::testing::Values(
        FailureCase{{"--ver"}, ARG_AMBIGUOUS, "zarn: option --ver: is ambiguous\n"},
        FailureCase{{"--bogus"}, ARG_UNKNOWN, "zarn: option --bogus: is unknown\n"},
        FailureCase{{"-"}, ARG_UNKNOWN, "zarn: option -: is unknown\n"},
        FailureCase{{"-o"}, ARG_NEEDS_VALUE, "zarn: option -o: requires parameter\n"},
        FailureCase{{"u1", "--retry", "x"}, ARG_BAD_NUMBER,
                    "zarn: option --retry: expected a proper numerical parameter\n"},
        FailureCase{{"-sW"}, ARG_UNKNOWN, "zarn: option -sW: is unknown\n"},
        FailureCase{{"-$"}, ARG_UNKNOWN, "zarn: option -$: is unknown\n"}));

TEST_F(ArgLoop, DoubleDashEndsOptions) {
  EXPECT_EQ(parse({"--", "-v", "--"}), ARG_OK);
  EXPECT_EQ(urls(s()), (std::vector<std::string>{"-v", "--"}));
  EXPECT_EQ(global.trace_type, 0);
}

TEST_F(ArgLoop, VerboseThenDoubleDash) {
  EXPECT_EQ(parse({"-v", "--", "-o"}), ARG_OK);
  EXPECT_EQ(global.trace_type, 3);
  EXPECT_EQ(urls(s()), (std::vector<std::string>{"-o"}));
}

TEST_F(ArgLoop, NextOpensRecordsOnlyAfterAUrl) {
  EXPECT_EQ(parse({"--next", "-:", "-A", "a", "u1", "--next", "--next", "u2", "-:"}), ARG_OK);
  ASSERT_NE(global.first, global.last);
  EXPECT_EQ(global.first->user_agent, "a");
  EXPECT_EQ(urls(*global.first), (std::vector<std::string>{"u1"}));
  TransferSettings* second = global.first->next.get();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(urls(*second), (std::vector<std::string>{"u2"}));
  EXPECT_EQ(second->prev, global.first);
  // The trailing --next opened a third, empty record; "--next --next" only one.
  ASSERT_NE(second->next, nullptr);
  EXPECT_EQ(second->next.get(), global.last);
  EXPECT_EQ(global.last->url_entries, nullptr);
  EXPECT_EQ(global.last->max_redirs, 50);
  EXPECT_EQ(global.last->global, &global);
}

TEST_F(ArgLoop, HelpStopsAtOnce) {
  EXPECT_EQ(parse({"--help", "--bogus"}), ARG_HELP);
  EXPECT_EQ(messages(), "");
  EXPECT_EQ(parse({"--no-help", "--manual"}), ARG_MANUAL);
}

TEST_F(ArgLoop, OneHttpRequestKind) {
  EXPECT_EQ(parse({"-I", "-I"}), ARG_OK);
  EXPECT_EQ(parse({"-F", "a=b"}), ARG_BAD_USE);
  EXPECT_EQ(messages(),
            "Warning: You can only select one HTTP request!\n"
            "zarn: option -F: is badly used here\n"
            "zarn: try 'zarn --help' or 'zarn --manual' for more information\n");
}

TEST_F(ArgLoop, HeadThenItsNoFormConflicts) {
  EXPECT_EQ(parse({"--head", "--no-head"}), ARG_BAD_USE);
}

TEST_F(ArgLoop, SingleLetterGroupsAndArguments) {
  EXPECT_EQ(parse({"-sSL", "-ofile", "-o", "-", "-so", "next", "u1", "u2", "u3"}), ARG_OK);
  EXPECT_EQ(global.mute, 1);
  EXPECT_EQ(global.show_error, 1);
  EXPECT_EQ(s().location, 1);
  std::vector<std::string> outs;
  for (const Getout* e = s().url_entries.get(); e; e = e->next.get()) outs.push_back(e->outfile.value_or("?"));
  EXPECT_EQ(outs, (std::vector<std::string>{"file", "-", "next"}));
  EXPECT_EQ(urls(s()), (std::vector<std::string>{"u1", "u2", "u3"}));
}

TEST_F(ArgLoop, LongOptionTakesAnyNextWord) {
  EXPECT_EQ(parse({"--output", "--verbose"}), ARG_OK);
  EXPECT_EQ(s().url_entries->outfile, "--verbose");
  EXPECT_EQ(global.trace_type, 0);
}

TEST_F(ArgLoop, NoArgumentsIsFine) { EXPECT_EQ(parse({}), ARG_OK); }

TEST(ParamText, Texts) {
  EXPECT_STREQ(param2text(ARG_TRAILING), "had unsupported trailing garbage");
  EXPECT_STREQ(param2text(ARG_LIBRARY_LACKS), "the installed libzarn version doesn't support this");
  EXPECT_STREQ(param2text(ARG_HELP), "unknown error");
  EXPECT_STREQ(param2text(99), "unknown error");
}
