// The mail protocols' readers and the DATA encoder, fed the same bytes in
// every split: whole, byte by byte, and cut at each position.
#include "proto/imap/imap_codec.h"
#include "proto/pop3/pop3_codec.h"
#include "proto/smtp/smtp_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Every way of cutting `input` that the tests use: no cut, every single
// cut point, and one byte at a time.
std::vector<std::vector<std::string>> splits_of(const std::string& input) {
  // An input of n bytes gives n + 1 splits: for five bytes the whole, cuts after bytes 1 to 4, and
  // five single bytes. Empty input gives two, one holding an empty chunk and one holding no chunk,
  // so a codec must also cope with never being fed.
  std::vector<std::vector<std::string>> out{{input}};
  for (size_t cut = 1; cut < input.size(); ++cut) out.push_back({input.substr(0, cut), input.substr(cut)});
  std::vector<std::string> bytes;
  for (char c : input) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

// Runs a reader over `chunks` and collects what it completes; `step`
// returns false to stop (a malformed input).
template <class Reader, class Item>
std::vector<Item> read_all(Reader& reader, const std::vector<std::string>& chunks, bool& malformed) {
  // An item still unfinished when the chunks run out is dropped without notice, which is why the
  // callers check how many items came back.
  std::vector<Item> items;
  malformed = false;
  for (const std::string& chunk : chunks) {
    std::string_view rest = chunk;
    // One chunk may hold several items, so it is fed again until nothing is left. The loop ends
    // only because feed takes at least one byte or reports malformed; a reader that did neither
    // would spin here.
    while (!rest.empty()) {
      size_t used = 0;
      auto status = reader.feed(rest, used);
      // The used bytes are dropped whatever the status is, so that after a completed item the next
      // feed starts at the first byte of the following one.
      rest.remove_prefix(used);
      if (status == Reader::Status::malformed) {
        malformed = true;
        return items;
      }
      if (status == Reader::Status::complete) items.push_back(reader.take());
    }
  }
  return items;
}

TEST(SmtpReplyReader, MultiLineRepliesInEverySplit) {
  // Four replies: a hyphen after the code continues a reply and a space ends it, so the four 250
  // lines form one. The bare "354" has no text at all, and the last reply ends in LF without CR.
  const std::string input =
      "220 mail.test ESMTP ready\r\n"
      "250-mail.test greets you\r\n250-SIZE 1000\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n"
      "354\r\n"
      "550 5.1.1 no such user\n";
  for (const auto& chunks : splits_of(input)) {
    zarn::smtp::ReplyReader reader;
    bool malformed = false;
    auto replies = read_all<zarn::smtp::ReplyReader, zarn::smtp::Reply>(reader, chunks, malformed);
    ASSERT_FALSE(malformed);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].code, 220);
    EXPECT_EQ(replies[0].text(), "mail.test ESMTP ready");
    EXPECT_EQ(replies[1].code, 250);
    ASSERT_EQ(replies[1].lines.size(), 4u);
    EXPECT_EQ(replies[1].lines[2], "AUTH PLAIN LOGIN");
    // has_line ignores case and matches a leading keyword: "SIZE" finds "SIZE 1000". A request
    // longer than the line, as with the extra X below, does not match.
    EXPECT_TRUE(replies[1].has_line("SIZE"));
    EXPECT_TRUE(replies[1].has_line("starttls"));
    EXPECT_FALSE(replies[1].has_line("AUTH PLAIN LOGIN X"));
    EXPECT_EQ(replies[2].code, 354);
    // A code without text still yields one line, an empty one, rather than an empty list.
    EXPECT_EQ(replies[2].lines, std::vector<std::string>{""});
    EXPECT_EQ(replies[3].text(), "5.1.1 no such user");
  }
}

TEST(SmtpReplyReader, RejectsWhatIsNotAReply) {
  // In turn: no code, a code of two digits, a wrong character after the code, a code that changes
  // from 250 to 251 inside one reply, and a line of over 70000 bytes, which is past the reader's
  // limit.
  for (const std::string& bad : std::vector<std::string>{"hello\r\n", "25\r\n", "250x\r\n", "250-a\r\n251 b\r\n",
                          "250 " + std::string(70000, 'a') + "\r\n"}) {
    zarn::smtp::ReplyReader reader;
    bool malformed = false;
    read_all<zarn::smtp::ReplyReader, zarn::smtp::Reply>(reader, {bad}, malformed);
    EXPECT_TRUE(malformed) << bad.substr(0, 20);
    EXPECT_FALSE(reader.error().empty());
  }
}

TEST(SmtpDataEncoder, StuffsDotsAndMendsLineEnds) {
  struct Case {
    std::string input, output;
  };
  // A dot that starts a line is doubled, LF becomes CRLF, and a lone CR stays as it is.
  // "x\n.hidden\r\n..two\n" shows all but the last: its lines go out as "x", "..hidden" and
  // "...two". Dots inside a line are left alone.
  const Case cases[] = {
      {"", ".\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {".\n", "..\r\n.\r\n"},
      {"x\n.hidden\r\n..two\n", "x\r\n..hidden\r\n...two\r\n.\r\n"},
      {"mid.dot\r\n", "mid.dot\r\n.\r\n"},
      {"cr\ronly", "cr\ronly\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    for (const auto& chunks : splits_of(c.input)) {
      zarn::smtp::DataEncoder encoder;
      std::string out;
      // The encoder must remember the end of the previous chunk: a cut between CR and LF must not
      // add a second CR, and a dot that opens a chunk is doubled only if a line starts there.
      for (const std::string& chunk : chunks) encoder.encode(chunk, out);
      // finish adds a line end only when the last line lacks one, then the closing dot line. Empty
      // input therefore gives ".\r\n" without a blank line before it.
      out += encoder.finish();
      EXPECT_EQ(out, c.output) << c.input;
    }
  }
}

TEST(Pop3Status, Words) {
  using zarn::pop3::Status;
  // The status word must be complete, so "+OKAY" is malformed, while "+" followed by a space is a
  // challenge. The text comes back without the status word and the line end, and may be empty.
  EXPECT_EQ(zarn::pop3::parse_status("+OK 2 messages\r\n").kind, Status::ok);
  EXPECT_EQ(zarn::pop3::parse_status("+OK 2 messages\r\n").text, "2 messages");
  EXPECT_EQ(zarn::pop3::parse_status("+OK").text, "");
  EXPECT_EQ(zarn::pop3::parse_status("-ERR [AUTH] bad\r\n").kind, Status::err);
  EXPECT_EQ(zarn::pop3::parse_status("-ERR [AUTH] bad\r\n").text, "[AUTH] bad");
  EXPECT_EQ(zarn::pop3::parse_status("+ VXNlcm5hbWU6\r\n").kind, Status::challenge);
  EXPECT_EQ(zarn::pop3::parse_status("+ \r\n").text, "");
  EXPECT_EQ(zarn::pop3::parse_status("+OKAY\r\n").kind, Status::malformed);
  EXPECT_EQ(zarn::pop3::parse_status("* OK\r\n").kind, Status::malformed);
  // The timestamp is returned with its angle brackets, since APOP hashes them too. A bracketed
  // word without '@' does not count as one.
  EXPECT_EQ(zarn::pop3::greeting_timestamp("+OK POP3 <1896.697170952@dbc.mtview.ca.us>"),
            "<1896.697170952@dbc.mtview.ca.us>");
  EXPECT_EQ(zarn::pop3::greeting_timestamp("+OK ready <no-at-sign>"), "");
}

TEST(Pop3BodyDecoder, UnstuffsAndStopsAtTheDotLine) {
  struct Case {
    std::string wire, body, rest;
  };
  // A line that starts with two dots loses one, so "..." becomes "..", but ".x" keeps its single
  // dot. The closing dot line may end in LF alone. Whatever follows it belongs to the next reply
  // and must come out in rest.
  const Case cases[] = {
      {".\r\n", "", ""},
      {"line\r\n.\r\n+OK next\r\n", "line\r\n", "+OK next\r\n"},
      {"..dot\r\n...\r\nx.y\r\n.\r\n", ".dot\r\n..\r\nx.y\r\n", ""},
      {"a\r\n.\n", "a\r\n", ""},
      {".x keeps its dot\r\n.\r\n", ".x keeps its dot\r\n", ""},
      {"cr\rin line\r\n.\r\nrest", "cr\rin line\r\n", "rest"},
  };
  for (const Case& c : cases) {
    for (const auto& chunks : splits_of(c.wire)) {
      zarn::pop3::BodyDecoder decoder;
      std::string body, rest;
      for (const std::string& chunk : chunks) {
        // Once the dot line has been seen, later chunks bypass the decoder altogether.
        if (decoder.done()) {
          rest += chunk;
          continue;
        }
        // decode returns how much of the chunk belonged to the body. For the whole
        // "line\r\n.\r\n+OK next\r\n" that is 9 bytes, and the other 10 go to rest.
        size_t used = decoder.decode(chunk, body);
        rest += chunk.substr(used);
      }
      EXPECT_TRUE(decoder.done()) << c.wire;
      EXPECT_EQ(body, c.body) << c.wire;
      EXPECT_EQ(rest, c.rest) << c.wire;
    }
  }
}

TEST(ImapResponseReader, TaggedUntaggedContinuationAndLiterals) {
  // The {12} literal covers "ab\r\n{3}\r\n.\r\n", exactly 12 bytes. The "{3}" inside it is data;
  // taking it for another literal would swallow the rest of the line. The {0} literal has no bytes
  // but still counts as one.
  const std::string input =
      "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready\r\n"
      "+ \r\n"
      "* 1 FETCH (UID 7 BODY[] {12}\r\nab\r\n{3}\r\n.\r\n FLAGS (\\Seen))\r\n"
      "* 2 FETCH (BODY[1] {0}\r\n)\r\n"
      "A3 OK [READ-ONLY] done\r\n";
  for (const auto& chunks : splits_of(input)) {
    zarn::imap::ResponseReader reader;
    bool malformed = false;
    auto responses = read_all<zarn::imap::ResponseReader, zarn::imap::Response>(reader, chunks, malformed);
    ASSERT_FALSE(malformed) << reader.error();
    ASSERT_EQ(responses.size(), 5u);
    EXPECT_EQ(responses[0].kind, zarn::imap::Response::untagged);
    EXPECT_EQ(zarn::imap::status_word(responses[0].text), "OK");
    EXPECT_EQ(responses[1].kind, zarn::imap::Response::continuation);
    EXPECT_EQ(responses[1].text, "");
    const auto& fetch = responses[2];
    ASSERT_EQ(fetch.literals.size(), 1u);
    EXPECT_EQ(fetch.literal(0), "ab\r\n{3}\r\n.\r\n");
    // text stops at the end of the first line, where the literal is announced; what follows the
    // literal is found in raw, whose last 17 bytes are the FLAGS part.
    EXPECT_EQ(fetch.text, "1 FETCH (UID 7 BODY[] {12}");
    EXPECT_EQ(fetch.raw.substr(fetch.raw.size() - 17), " FLAGS (\\Seen))\r\n");
    ASSERT_EQ(responses[3].literals.size(), 1u);
    EXPECT_EQ(responses[3].literal(0), "");
    EXPECT_EQ(responses[4].kind, zarn::imap::Response::tagged);
    EXPECT_EQ(responses[4].tag, "A3");
    EXPECT_EQ(zarn::imap::response_code(responses[4].text), "READ-ONLY");
  }
}

TEST(ImapResponseReader, SkippedLiteralsAreCountedNotKept) {
  zarn::imap::ResponseReader reader;
  std::string_view head = "* 1 FETCH (BODY[] {10}\r\n";
  size_t used = 0;
  // The reader stops right after the announcement and waits for 10 literal bytes. The caller may
  // account for them with skip_literal instead of feeding them, here as 4 + 6, and then go on with
  // the rest of the line.
  ASSERT_EQ(reader.feed(head, used), zarn::imap::ResponseReader::Status::need_more);
  EXPECT_EQ(reader.literal_left(), 10u);
  reader.skip_literal(4);
  reader.skip_literal(6);
  EXPECT_EQ(reader.literal_left(), 0u);
  ASSERT_EQ(reader.feed(")\r\n", used), zarn::imap::ResponseReader::Status::complete);
  zarn::imap::Response r = reader.take();
  ASSERT_EQ(r.literals.size(), 1u);
  // A skipped literal keeps its place and its size but not its bytes, so literal(0) is empty and
  // raw joins the two line parts directly.
  EXPECT_FALSE(r.literals[0].kept);
  EXPECT_EQ(r.literals[0].size, 10u);
  EXPECT_EQ(r.literal(0), "");
  EXPECT_EQ(r.raw, std::string(head) + ")\r\n");
}

TEST(ImapResponseReader, RejectsAnUntaggedGarbleAndHugeLines) {
  // A tag with nothing after it, an empty tag, and a line of 2000 characters against the limit of
  // 1000 given to the reader.
  for (const std::string& bad : std::vector<std::string>{"NOTAG\r\n", " OK\r\n", "* " + std::string(2000, 'x') + "\r\n"}) {
    zarn::imap::ResponseReader reader(1000);
    bool malformed = false;
    read_all<zarn::imap::ResponseReader, zarn::imap::Response>(reader, {bad}, malformed);
    EXPECT_TRUE(malformed) << bad.substr(0, 10);
  }
  // With 100 as the second limit, the announcement {101} alone is refused; no literal byte has
  // been fed.
  zarn::imap::ResponseReader small(1000, 100);
  bool malformed = false;
  read_all<zarn::imap::ResponseReader, zarn::imap::Response>(small, {"* 1 FETCH (BODY[] {101}\r\n"}, malformed);
  EXPECT_TRUE(malformed);
}

TEST(ImapCodec, CapabilitiesCodesAndQuoting) {
  // Names come back in upper case, so callers can compare them directly. The list also ends at
  // ']', which keeps a greeting's free text out of it.
  EXPECT_EQ(zarn::imap::capabilities("CAPABILITY IMAP4rev1 auth=plain STARTTLS"),
            (std::vector<std::string>{"IMAP4REV1", "AUTH=PLAIN", "STARTTLS"}));
  EXPECT_EQ(zarn::imap::capabilities("CAPABILITY IMAP4rev1 SASL-IR] Dovecot ready"),
            (std::vector<std::string>{"IMAP4REV1", "SASL-IR"}));
  // The number is above the signed 32-bit maximum of 2147483647, so it needs an unsigned or wider
  // type.
  EXPECT_EQ(zarn::imap::code_number("OK [UIDVALIDITY 3857529045] UIDs valid", "UIDVALIDITY"), 3857529045u);
  EXPECT_FALSE(zarn::imap::code_number("OK [UIDNEXT 4] next", "UIDVALIDITY").has_value());
  // The mildest form that works is chosen: bare, then quoted with '"' and '\' escaped, then a
  // literal. Empty text needs quotes to be visible at all. "p\xc3\xa4ss" is five bytes long, so
  // only the announcement {5} is returned.
  EXPECT_EQ(zarn::imap::quote("user"), "user");
  EXPECT_EQ(zarn::imap::quote("pass word"), "\"pass word\"");
  EXPECT_EQ(zarn::imap::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(zarn::imap::quote(""), "\"\"");
  EXPECT_EQ(zarn::imap::quote("p\xc3\xa4ss"), "{5}");
  EXPECT_EQ(zarn::imap::quoting_for("x\r\ny"), zarn::imap::Quoting::literal);
}

TEST(ImapUrlTarget, PathsAndQueries) {
  struct Case {
    std::string path, query, mailbox, uidvalidity, uid, section, mailindex, search;
  };
  // Parameters follow the mailbox, their names in any case. UIDVALIDITY may sit directly behind
  // the mailbox name, the others after a slash. A slash without a ';' stays in the mailbox:
  // "Work%20Box/Sub" is one name. The query is decoded into the search text.
  const Case cases[] = {
      {"/", "", "", "", "", "", "", ""},
      {"/INBOX", "", "INBOX", "", "", "", "", ""},
      {"/INBOX;UIDVALIDITY=42/;UID=3", "", "INBOX", "42", "3", "", "", ""},
      {"/INBOX/;UID=3;SECTION=1.2", "", "INBOX", "", "3", "1.2", "", ""},
      {"/Work%20Box/Sub/;uid=1/;section=TEXT", "", "Work Box/Sub", "", "1", "TEXT", "", ""},
      {"/INBOX/;MAILINDEX=2", "", "INBOX", "", "", "", "2", ""},
      {"/INBOX", "SUBJECT%20hello", "INBOX", "", "", "", "", "SUBJECT hello"},
  };
  for (const Case& c : cases) {
    zarn::imap::UrlTarget target;
    std::string error;
    ASSERT_TRUE(zarn::imap::parse_url_target(c.path, c.query, target, error)) << c.path << ": " << error;
    EXPECT_EQ(target.mailbox, c.mailbox) << c.path;
    EXPECT_EQ(target.uidvalidity, c.uidvalidity) << c.path;
    EXPECT_EQ(target.uid, c.uid) << c.path;
    EXPECT_EQ(target.section, c.section) << c.path;
    EXPECT_EQ(target.mailindex, c.mailindex) << c.path;
    EXPECT_EQ(target.query, c.search) << c.path;
  }
  zarn::imap::UrlTarget target;
  std::string error;
  // An unknown parameter is an error that names it, rather than being taken as part of the
  // mailbox.
  EXPECT_FALSE(zarn::imap::parse_url_target("/INBOX/;FOO=1", "", target, error));
  EXPECT_NE(error.find("FOO"), std::string::npos);
  EXPECT_FALSE(zarn::imap::parse_url_target("/IN%zzBOX", "", target, error));
  // Escaped line breaks would smuggle a second command onto the line.
  EXPECT_FALSE(zarn::imap::parse_url_target("/INBOX/;UID=1%0D%0AA9%20DELETE%20INBOX", "", target, error));
  // The search text is held to the same rule, and a bare LF is enough to refuse it.
  EXPECT_FALSE(zarn::imap::parse_url_target("/INBOX", "ALL%0AA9%20LOGOUT", target, error));
  EXPECT_TRUE(zarn::imap::parse_url_target("/Odd%0D%0ABox", "", target, error));  // the mailbox is quoted
  EXPECT_EQ(target.mailbox, "Odd\r\nBox");
}

}  // namespace
