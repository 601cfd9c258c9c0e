// TELNET: the -t settings, option negotiation and the server's byte stream,
// fed whole and split at every byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/telnet/session.h"
#include "proto/telnet/settings.h"

namespace {

using namespace std::string_literals;
using namespace zarn::telnet;

// Drives a Session purely through bytes: helpers build commands and subnegotiations, feed() pushes
// them through receive() in one or many pieces, and the tests compare the two strings that come
// out, application data and the reply owed to the server. A Session remembers what was agreed, so
// an option needs its DO before its subnegotiation gets an answer, and cases that must not affect
// each other get a Session of their own. The settings parser and the outgoing escaper are checked
// without a Session.
std::string cmd(uint8_t command, uint8_t option) {
  return {static_cast<char>(kIAC), static_cast<char>(command), static_cast<char>(option)};
}

// The body goes in as given between IAC SB and IAC SE, so a caller whose body holds 0xff must pass
// it already doubled.
std::string sub(uint8_t option, const std::string& body) {
  return "\xff\xfa"s + static_cast<char>(option) + body + "\xff\xf0"s;
}

Settings full_settings() {
  Settings s;
  s.terminal_type = "vt100";
  s.display = "host:0";
  s.environment = {{"USER", "alice"}, {"LANG", "C"}};
  return s;
}

struct Output {
  std::string data, reply;
};

// A step of 0 means one receive() call for everything. With empty input the step stays 0, but the
// loop body never runs, so it cannot spin. substr() clips the last piece: 10 bytes at step 4
// arrive as 4, 4 and 2.
Output feed(Session& session, const std::string& bytes, size_t step = 0) {
  Output out;
  if (step == 0) step = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += step) {
    session.receive(std::string_view(bytes).substr(at, step), out.data, out.reply);
  }
  return out;
}

TEST(TelnetSettings, ReadsEveryKnownName) {
  Settings s;
  std::string error;
  // NEW_ENV may repeat and its entries keep their order. The comma parts name from value, and
  // nothing after it is a valid empty value, unlike the empty TTYPE refused in the next test.
  ASSERT_EQ(parse_settings({"TTYPE=xterm", "xdisploc=h:1", "NEW_ENV=USER,bob", "NEW_ENV=EMPTY,"},
                           s, error),
            ZARNE_OK);
  EXPECT_EQ(s.terminal_type, "xterm");
  EXPECT_EQ(s.display, "h:1");
  EXPECT_EQ(s.environment,
            (std::vector<std::pair<std::string, std::string>>{{"USER", "bob"}, {"EMPTY", ""}}));
}

TEST(TelnetSettings, UnknownAndMalformedEntries) {
  struct Case {
    const char* entry;
    ZARNcode result;
  };
  // Each bad entry comes after a good TTYPE=ok, so the parser has to get past the first entry to
  // meet it. NEW_ENV=USER lacks the comma, NEW_ENV=,x lacks the name.
  for (const Case& c : {Case{"WIDTH=80", ZARNE_UNKNOWN_OPTION}, Case{"TTYPE", ZARNE_TELNET_OPTION_SYNTAX},
                        Case{"=vt100", ZARNE_TELNET_OPTION_SYNTAX},
                        Case{"TTYPE=", ZARNE_TELNET_OPTION_SYNTAX},
                        Case{"NEW_ENV=USER", ZARNE_TELNET_OPTION_SYNTAX},
                        Case{"NEW_ENV=,x", ZARNE_TELNET_OPTION_SYNTAX}}) {
    Settings s;
    std::string error;
    EXPECT_EQ(parse_settings({"TTYPE=ok", c.entry}, s, error), c.result) << c.entry;
    EXPECT_NE(error.find(c.result == ZARNE_UNKNOWN_OPTION ? "WIDTH" : c.entry), std::string::npos)
        << error;
  }
}

TEST(TelnetSession, AnswersWhatTheServerAsks) {
  struct Case {
    std::string in, reply;
  };
  // DO asks about our side and is answered WILL or WONT; WILL offers the server's side and is
  // answered DO or DONT. A command that changes nothing gets no answer, which keeps two peers from
  // acknowledging each other without end.
  for (const Case& c : std::initializer_list<Case>{
           {cmd(kDO, kBinary), cmd(kWILL, kBinary)},
           {cmd(kWILL, kBinary), cmd(kDO, kBinary)},
           {cmd(kDO, kSuppressGoAhead), cmd(kWILL, kSuppressGoAhead)},
           {cmd(kWILL, kSuppressGoAhead), cmd(kDO, kSuppressGoAhead)},
           {cmd(kWILL, kEcho), cmd(kDONT, kEcho)},
           {cmd(kDO, kTerminalType), cmd(kWONT, kTerminalType)},      // none given
           {cmd(kDO, kNewEnvironment), cmd(kWONT, kNewEnvironment)},
           {cmd(kDO, 31), cmd(kWONT, 31)},                            // window size
           {cmd(kWONT, kBinary) + cmd(kDONT, kBinary), ""},           // already off
           {cmd(kDO, kBinary) + cmd(kDO, kBinary), cmd(kWILL, kBinary)},  // said once
           {cmd(kDO, kBinary) + cmd(kDONT, kBinary), cmd(kWILL, kBinary) + cmd(kWONT, kBinary)},
       }) {
    Session session{Settings{}};
    EXPECT_EQ(feed(session, c.in).reply, c.reply) << testing::PrintToString(c.in);
  }
  // With values to send, the terminal type and environment requests refused above are accepted,
  // and the replies follow the order of the requests.
  Session configured{full_settings()};
  EXPECT_EQ(feed(configured, cmd(kDO, kTerminalType) + cmd(kDO, kDisplayLocation) +
                                 cmd(kDO, kNewEnvironment)).reply,
            cmd(kWILL, kTerminalType) + cmd(kWILL, kDisplayLocation) + cmd(kWILL, kNewEnvironment));
}

TEST(TelnetSession, SubnegotiationReplies) {
  Session session{full_settings()};
  feed(session, cmd(kDO, kTerminalType) + cmd(kDO, kDisplayLocation) + cmd(kDO, kNewEnvironment));
  // Body byte 1 is SEND and byte 0 is IS. The expected string needs its s suffix, or the leading
  // NUL would end it at once.
  EXPECT_EQ(feed(session, sub(kTerminalType, "\1")).reply, sub(kTerminalType, "\0vt100"s));
  EXPECT_EQ(feed(session, sub(kDisplayLocation, "\1")).reply, sub(kDisplayLocation, "\0host:0"s));
  // All variables, well-known ones as VAR and the others as USERVAR.
  EXPECT_EQ(feed(session, sub(kNewEnvironment, "\1")).reply,
            sub(kNewEnvironment, "\0\0USER\1alice\3LANG\1C"s));
  // Only what the server lists.
  EXPECT_EQ(feed(session, sub(kNewEnvironment, "\1\0USER"s)).reply,
            sub(kNewEnvironment, "\0\0USER\1alice"s));
  // Type byte 3 with no name after it asks for all variables of that type, so LANG is sent and
  // USER is not.
  EXPECT_EQ(feed(session, sub(kNewEnvironment, "\1\3"s)).reply, sub(kNewEnvironment, "\0\3LANG\1C"s));

  // No answer for an option we did not agree to, or for something other than SEND.
  Session refused{full_settings()};
  EXPECT_EQ(feed(refused, sub(kTerminalType, "\1")).reply, "");
  EXPECT_EQ(feed(session, sub(kTerminalType, "\0other"s)).reply, "");
}

TEST(TelnetSession, SubnegotiationValuesAreEscaped) {
  Settings s;
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  s.terminal_type = "a\xff" "b";
  s.environment = {{"X\1Y", "v\xff\2"}};
  Session session{s};
  feed(session, cmd(kDO, kTerminalType) + cmd(kDO, kNewEnvironment));
  EXPECT_EQ(feed(session, sub(kTerminalType, "\1")).reply, sub(kTerminalType, "\0a\xff\xff" "b"s));
  // Two escapes stack here: 2 goes before a byte that would read as a marker, and 0xff is doubled
  // for the stream. The name X 1 Y becomes X 2 1 Y, and the value v ff 2 becomes v ff ff 2 2.
  EXPECT_EQ(feed(session, sub(kNewEnvironment, "\1")).reply,
            sub(kNewEnvironment, "\0\3X\2\1Y\1v\xff\xff\2\2"s));
}

TEST(TelnetSession, SameResultWhereverTheStreamIsSplit) {
  // The environment SEND has no DO before it, so it must vanish without a reply, doubled IAC and
  // all, and leave nothing in the data.
  const std::string stream = "lo\xff\xffgin: "s + cmd(kDO, kTerminalType) + "\xff\xf1"s +  // NOP
                             sub(kTerminalType, "\1") + "x\xff\xff\xff\xff" "y"s +
                             sub(kNewEnvironment, "\1\0US\xff\xff"s) + cmd(kWILL, kEcho) + "end";
  Session whole{full_settings()};
  Output expected = feed(whole, stream);
  EXPECT_EQ(expected.data, "lo\xffgin: x\xff\xffyend"s);
  EXPECT_EQ(expected.reply, cmd(kWILL, kTerminalType) + sub(kTerminalType, "\0vt100"s) +
                                cmd(kDONT, kEcho));
  // Step 1 parts every IAC from the byte after it. Each step needs a new Session, as an option
  // already on would not be answered again.
  for (size_t step : {1, 2, 3, 4, 7}) {
    Session split{full_settings()};
    Output got = feed(split, stream, step);
    EXPECT_EQ(got.data, expected.data) << "step " << step;
    EXPECT_EQ(got.reply, expected.reply) << "step " << step;
  }
}

TEST(TelnetSession, UnterminatedAndOversizedSubnegotiations) {
  Session session{full_settings()};
  feed(session, cmd(kDO, kTerminalType));
  // IAC and a command inside SB ends the SB; the command still counts.
  Output out = feed(session, "\xff\xfa\x18\1"s + cmd(kWILL, kBinary) + "text");
  EXPECT_EQ(out.data, "text");
  EXPECT_EQ(out.reply, sub(kTerminalType, "\0vt100"s) + cmd(kDO, kBinary));
  // A huge SB is dropped without an answer, and the stream goes on.
  out = feed(session, "\xff\xfa\x18\1"s + std::string(100000, 'z') + "\xff\xf0" "after"s);
  EXPECT_EQ(out.data, "after");
  EXPECT_EQ(out.reply, "");
}

// Two clients negotiating with each other, each changing its mind at once:
// the Q method settles in a few exchanges instead of bouncing for ever.
TEST(TelnetSession, OwnRequestsSettleWithoutLooping) {
  Session a{Settings{}}, b{Settings{}};
  std::string to_b, to_a;
  a.request_local(kBinary, true, to_b);
  a.request_local(kBinary, false, to_b);   // queued until the first answer
  a.request_remote(kSuppressGoAhead, true, to_b);
  b.request_remote(kBinary, true, to_a);
  // The withdrawal of binary has sent nothing yet: only the first WILL and the go-ahead request
  // are on their way.
  EXPECT_EQ(to_b, cmd(kWILL, kBinary) + cmd(kDO, kSuppressGoAhead));
  int rounds = 0;
  // Answers are collected apart and swapped in after both sides have read, so messages cross as
  // they would on a wire. The limit of 10 ends the loop if the peers never fall silent, and the
  // check after it then fails.
  while ((!to_a.empty() || !to_b.empty()) && rounds < 10) {
    std::string data, next_to_a, next_to_b;
    b.receive(to_b, data, next_to_a);
    a.receive(to_a, data, next_to_b);
    to_a = next_to_a;
    to_b = next_to_b;
    ++rounds;
  }
  EXPECT_LT(rounds, 5);
  // Both lines look at the same direction, from a to b. It ends off although b asked for it,
  // because a withdrew.
  EXPECT_EQ(a.local(kBinary), OptionState::no);
  EXPECT_EQ(b.remote(kBinary), OptionState::no);
  EXPECT_EQ(a.remote(kSuppressGoAhead), OptionState::yes);
  EXPECT_EQ(b.local(kSuppressGoAhead), OptionState::yes);
  // Asking for what already holds sends nothing.
  std::string none;
  a.request_remote(kSuppressGoAhead, true, none);
  a.request_local(kBinary, false, none);
  EXPECT_EQ(none, "");
}

TEST(TelnetSession, OutgoingDataDoublesIac) {
  std::string out;
  // Each 0xff is doubled by itself, so the pair at the end becomes four bytes and is not taken for
  // one that is already escaped.
  escape_data("a\xff" "b\xff\xff"s, out);
  EXPECT_EQ(out, "a\xff\xff" "b\xff\xff\xff\xff"s);
}

}  // namespace
