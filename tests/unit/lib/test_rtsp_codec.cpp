/*
 * Exercises both directions of the RTSP codec without a network. Replies go as raw bytes into a
 * ReplyReader, which reports whether it needs more, is complete or has failed, and how many bytes
 * it took. A finished head then goes to check_reply, which compares it with the expected sequence
 * number and the session known so far. Requests are built from RequestParts plus user header
 * lines, and a separate check looks for line breaks in those same inputs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/rtsp/rtsp_reply.h"
#include "proto/rtsp/rtsp_request.h"

namespace {

using zarn::rtsp::ReplyReader;

// Feeds `wire` in pieces of `piece` bytes; returns the last result and how
// many bytes the reader took in all.
ReplyReader::Result feed_in_pieces(ReplyReader& reader, const std::string& wire, size_t piece,
                                   size_t& taken) {
  taken = 0;
  ReplyReader::Result r = ReplyReader::Result::need_more;
  // Advances by what the reader took, not by what was offered, so bytes after a finished reply
  // stay uncounted. The loop relies on a call that wants more having consumed something.
  while (taken < wire.size() && r == ReplyReader::Result::need_more) {
    size_t n = std::min(piece, wire.size() - taken), used = 0;
    r = reader.feed(wire.data() + taken, n, used);
    taken += used;
  }
  return r;
}

TEST(RtspReply, ReadsHeadAndBodyInAnyPieces) {
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=clip\r\n";
  // An interleaved frame: '$', channel 1, a two-byte length of 4, then four payload bytes, 8 in
  // all. The explicit length 4 keeps the zero byte, at which a plain C string would end.
  const std::string frame = std::string("$\x01\x00\x04", 4) + "RTP!";
  const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"
                            "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  const std::string next = "RTSP/1.0 200 OK\r\n";
  // One-byte pieces split each token and line ending, while 4096 delivers frames, reply and the
  // start of the next one in a single call.
  for (size_t piece : {1ul, 3ul, 7ul, 4096ul}) {
    SCOPED_TRACE(piece);
    ReplyReader reader;
    size_t taken = 0;
    ASSERT_EQ(feed_in_pieces(reader, frame + frame + reply + next, piece, taken),
              ReplyReader::Result::complete);
    EXPECT_EQ(taken, 2 * frame.size() + reply.size());  // stops before the next reply
    EXPECT_EQ(reader.skipped_bytes(), 2 * frame.size());
    EXPECT_EQ(reader.head().status(), 200);
    EXPECT_EQ(reader.head().version(), 10);
    EXPECT_EQ(reader.body(), sdp);
  }
}

TEST(RtspReply, ReplyWithoutLengthHasNoBody) {
  ReplyReader reader;
  // The final four bytes belong to a following reply. With no Content-Length the reply ends at the
  // blank line, so they must stay untaken.
  const std::string wire = "RTSP/1.0 404 Not Found\r\nCSeq: 7\r\n\r\nRTSP";
  size_t taken = 0;
  ASSERT_EQ(feed_in_pieces(reader, wire, wire.size(), taken), ReplyReader::Result::complete);
  EXPECT_EQ(taken, wire.size() - 4);
  EXPECT_EQ(reader.head().status(), 404);
  EXPECT_TRUE(reader.body().empty());
  // The reader stays in its finished state until reset; the second reply then has to show its own
  // CSeq, 8 and not 7.
  reader.reset();
  const std::string second = "RTSP/1.0 200 OK\r\nCSeq: 8\r\n\r\n";
  ASSERT_EQ(feed_in_pieces(reader, second, 5, taken), ReplyReader::Result::complete);
  EXPECT_EQ(reader.head().get("CSeq").value_or(""), "8");
}

TEST(RtspReply, RefusesMalformedReplies) {
  // In order: another protocol, no status number, a length with trailing junk, two contradicting
  // lengths, and a length too large to accept. All are shorter than 64 bytes, so one feed call
  // sees the whole head.
  const char* bad[] = {
      "HTTP/1.1 200 OK\r\n\r\n",
      "RTSP/1.0 OK\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: 999999999999\r\n\r\n",
  };
  for (const char* wire : bad) {
    SCOPED_TRACE(wire);
    ReplyReader reader;
    size_t taken = 0;
    EXPECT_EQ(feed_in_pieces(reader, wire, 64, taken), ReplyReader::Result::error);
    EXPECT_EQ(reader.error_code(), ZARNE_WEIRD_SERVER_REPLY);
    EXPECT_NE(reader.error_message().find("RTSP"), std::string::npos) << reader.error_message();
  }
}

// Each field in head_fields must bring its own CRLF; the blank line that ends the head is added
// here. The session is passed through by reference, so what one call learns is in force for the
// next.
ZARNcode check(const std::string& head_fields, long cseq, std::string& session) {
  ReplyReader reader;
  std::string wire = "RTSP/1.0 200 OK\r\n" + head_fields + "\r\n";
  size_t used = 0;
  EXPECT_EQ(reader.feed(wire.data(), wire.size(), used), ReplyReader::Result::complete);
  std::string error;
  return zarn::rtsp::check_reply(reader.head(), cseq, session, error);
}

TEST(RtspReply, ChecksSequenceAndSession) {
  // Starts empty and is carried through all the checks, so their order matters. CSeq 5 stores
  // "1234abc" without the timeout parameter; after that a padded copy or no Session field passes,
  // and a different value fails.
  std::string session;
  EXPECT_EQ(check("CSeq: 3\r\n", 3, session), ZARNE_OK);
  EXPECT_EQ(check("CSeq: 4\r\n", 3, session), ZARNE_RTSP_CSEQ_ERROR);
  EXPECT_EQ(check("CSeq: 3x\r\n", 3, session), ZARNE_RTSP_CSEQ_ERROR);
  EXPECT_EQ(check("\r\n", 3, session), ZARNE_RTSP_CSEQ_ERROR);
  EXPECT_EQ(check("CSeq: 5\r\nSession: 1234abc;timeout=60\r\n", 5, session), ZARNE_OK);
  EXPECT_EQ(session, "1234abc");
  EXPECT_EQ(check("CSeq: 6\r\nSession:  1234abc \r\n", 6, session), ZARNE_OK);
  EXPECT_EQ(check("CSeq: 7\r\n", 7, session), ZARNE_OK);
  EXPECT_EQ(check("CSeq: 8\r\nSession: other\r\n", 8, session), ZARNE_RTSP_SESSION_ERROR);
}

TEST(RtspRequest, BuildsTheHead) {
  zarn::rtsp::RequestParts parts;
  parts.method = "DESCRIBE";
  parts.url = "rtsp://127.0.0.1:554/clip";
  parts.cseq = 3;
  parts.user_agent = "zarn/1";
  EXPECT_EQ(zarn::rtsp::build_request(parts, {}),
            "DESCRIBE rtsp://127.0.0.1:554/clip RTSP/1.0\r\nCSeq: 3\r\nUser-Agent: zarn/1\r\n"
            "Accept: application/sdp\r\n\r\n");

  // The URL and CSeq 3 carry over from the first request. The user's Content-Type line displaces
  // the "text/parameters" set here, so the field appears once, and Accept is gone with the
  // DESCRIBE method.
  parts.method = "SET_PARAMETER";
  parts.session = "abc";
  parts.authorization = "Basic dTpw";
  parts.user_agent.clear();
  parts.content_type = "text/parameters";
  parts.body_length = 9;
  EXPECT_EQ(zarn::rtsp::build_request(parts, {"X-Extra: 1", "Content-Type: text/plain"}),
            "SET_PARAMETER rtsp://127.0.0.1:554/clip RTSP/1.0\r\nCSeq: 3\r\nSession: abc\r\n"
            "Authorization: Basic dTpw\r\nContent-Length: 9\r\nX-Extra: 1\r\n"
            "Content-Type: text/plain\r\n\r\n");

  parts = {};
  parts.method = "SETUP";
  parts.url = "rtsp://h/clip/stream=0";
  parts.cseq = 1;
  EXPECT_EQ(zarn::rtsp::build_request(parts, {"Transport: RTP/AVP;unicast;client_port=5000-5001"}),
            "SETUP rtsp://h/clip/stream=0 RTSP/1.0\r\nCSeq: 1\r\n"
            "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n");
}

TEST(RtspRequest, ALineBreakInAnyPartIsFound) {
  zarn::rtsp::RequestParts parts;
  parts.method = "OPTIONS";
  parts.url = "rtsp://h/clip";
  parts.cseq = 1;
  EXPECT_EQ(zarn::rtsp::request_line_break(parts, {"X-Ok: 1"}), std::nullopt);
  // The field is the name reported for the offending input: for a user line, the text before its
  // colon. A lone CR or a lone LF counts as much as the pair, since either could start a new line
  // in the request.
  struct Case {
    const char* method;
    const char* user_agent;
    const char* user_line;
    const char* field;
  };
  for (const Case& c : {Case{"OPTIONS\r\nTEARDOWN x", "", "", "method"},
                        Case{"OPTIONS", "zarn\nX-Injected: 1", "", "User-Agent"},
                        Case{"OPTIONS", "", "X-A: 1\r\nX-B: 2", "X-A"},
                        Case{"OPTIONS", "", "X-A: bare\rcr", "X-A"}}) {
    parts.method = c.method;
    parts.user_agent = c.user_agent;
    std::vector<std::string> user;
    if (*c.user_line) user.push_back(c.user_line);
    EXPECT_EQ(zarn::rtsp::request_line_break(parts, user), std::optional<std::string>(c.field))
        << c.method << " / " << c.user_agent << " / " << c.user_line;
  }
}

}  // namespace
