// The FTP reply reader, fed the way a control connection delivers bytes:
// whole, byte by byte and in uneven pieces, with replies back to back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/ftp/reply.h"

namespace {

using zarn::ftp::Reply;
using zarn::ftp::ReplyReader;
using Status = ReplyReader::Status;

struct Outcome {
  std::vector<Reply> replies;
  Status last = Status::need_more;
};

// Feeds `input` in pieces of `step` bytes (0: all at once), collecting
// every reply, until the input ends or the reader fails.
Outcome feed_in_steps(const std::string& input, size_t step, size_t max_line = ReplyReader::kDefaultMaxLine) {
  ReplyReader reader(max_line);
  Outcome outcome;
  size_t used = 0;
  while (used < input.size()) {
    size_t piece = step == 0 ? input.size() - used : std::min(step, input.size() - used);
    std::string_view chunk(input.data() + used, piece);
    used += piece;
    while (!chunk.empty()) {
      Reply reply;
      outcome.last = reader.feed(chunk, reply);
      if (outcome.last == Status::complete) {
        outcome.replies.push_back(std::move(reply));
      } else if (outcome.last != Status::need_more) {
        return outcome;
      }
    }
  }
  return outcome;
}

const size_t kSteps[] = {0, 1, 2, 3, 5, 7, 64};

TEST(FtpReplyReader, SingleAndMultiLineRepliesInEverySplit) {
  const std::string input =
      "220 Service ready\r\n"
      "230-Welcome\r\n"
      " 230 this indented line is text\r\n"
      "230-still text\r\n"
      "231 another code is text too\r\n"
      "230 Logged in\r\n"
      "257 \"/home/u\" is the current directory\n"
      "226\r\n";
  for (size_t step : kSteps) {
    SCOPED_TRACE(step);
    Outcome got = feed_in_steps(input, step);
    EXPECT_EQ(got.last, Status::complete);
    ASSERT_EQ(got.replies.size(), 4u);
    EXPECT_EQ(got.replies[0].code, 220);
    EXPECT_EQ(got.replies[0].last_text(), "Service ready");
    EXPECT_EQ(got.replies[1].code, 230);
    ASSERT_EQ(got.replies[1].lines.size(), 5u);
    EXPECT_EQ(got.replies[1].lines[1], " 230 this indented line is text");
    EXPECT_EQ(got.replies[1].last_line(), "230 Logged in");
    EXPECT_EQ(got.replies[2].code, 257);
    EXPECT_EQ(got.replies[2].last_text(), "\"/home/u\" is the current directory");
    EXPECT_EQ(got.replies[3].code, 226);
    EXPECT_EQ(got.replies[3].last_text(), "");
  }
}

TEST(FtpReplyReader, LeavesBytesAfterAReplyToTheCaller) {
  // What follows a reply (bytes a server pushed after "234" to AUTH TLS,
  // say) must stay visible.
  ReplyReader reader;
  std::string_view input = "234 Go ahead\r\n\x16\x03\x01";
  Reply reply;
  ASSERT_EQ(reader.feed(input, reply), Status::complete);
  EXPECT_EQ(reply.code, 234);
  EXPECT_EQ(input, "\x16\x03\x01");
  EXPECT_FALSE(reader.mid_reply());
}

TEST(FtpReplyReader, RefusesWhatIsNotAReply) {
  const std::vector<std::string> bad = {
      "hello\r\n",          // no code
      "22 short\r\n",       // two digits
      "2200 four\r\n",      // four digits
      "620 out of range\r\n",
      "220_x\r\n",          // neither blank nor dash after the code
  };
  for (const auto& input : bad) {
    SCOPED_TRACE(input);
    for (size_t step : {0, 1}) EXPECT_EQ(feed_in_steps(input, step).last, Status::malformed);
  }
}

TEST(FtpReplyReader, OverlongLinesRefusedWhetherOrNotTheyEnd) {
  const std::string line = "220 " + std::string(100, 'x');
  for (size_t step : kSteps) {
    SCOPED_TRACE(step);
    EXPECT_EQ(feed_in_steps(line + "\r\n", step, 104).last, Status::complete);
    EXPECT_EQ(feed_in_steps(line + "y\r\n", step, 104).last, Status::line_too_long);
    // A line without an end must be refused once it passes the limit,
    // not buffered for ever.
    EXPECT_EQ(feed_in_steps(line + std::string(1000, 'z'), step, 104).last, Status::line_too_long);
    // Inside a block too.
    EXPECT_EQ(feed_in_steps("220-a\r\n" + std::string(200, 'q') + "\r\n220 b\r\n", step, 104).last,
              Status::line_too_long);
  }
}

TEST(FtpReplyReader, UnfinishedBlockIsNotAReply) {
  Outcome got = feed_in_steps("150-first\r\n150 is not yet", 3);
  EXPECT_EQ(got.last, Status::need_more);
  EXPECT_TRUE(got.replies.empty());
}

}  // namespace
