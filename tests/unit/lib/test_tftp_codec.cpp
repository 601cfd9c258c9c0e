// TFTP packets, option negotiation and netascii text, as bytes in and out.
#include <gtest/gtest.h>

#include <string>

#include "proto/tftp/negotiation.h"
#include "proto/tftp/netascii.h"
#include "proto/tftp/packet.h"

namespace {

using namespace std::string_literals;
using namespace zarn::tftp;

// Checks the parts of a TFTP client without a socket. Packets are built into and parsed from plain
// strings, options go out through request_options() and the server's answer is judged by
// accept_oack() against what was asked. The netascii decoder keeps state from one piece to the
// next, so it is fed in blocks and closed with finish().
TEST(TftpPacket, BuildsEveryKindAClientSends) {
  // A NUL before a digit is written \000, since an octal escape takes up to three digits: \01024
  // would be byte 8 followed by 24.
  EXPECT_EQ(build_request(Opcode::rrq, "dir/a.bin", "octet", {{"blksize", "1024"}, {"tsize", "0"}}),
            "\0\1dir/a.bin\0octet\0blksize\0001024\0tsize\0000\0"s);
  EXPECT_EQ(build_request(Opcode::wrq, "x", "netascii", {}), "\0\2x\0netascii\0"s);
  // Numbers go out high byte first, so 0x1234 becomes 12 34.
  EXPECT_EQ(build_ack(0x1234), "\0\4\x12\x34"s);
  EXPECT_EQ(build_data(65535, "ab"), "\0\3\xff\xff" "ab"s);
  EXPECT_EQ(build_error(5, "Unknown transfer ID"), "\0\5\0\5Unknown transfer ID\0"s);
}

TEST(TftpPacket, ReadsWhatServersSend) {
  // The packet's views point into the datagram, which must outlive them.
  const std::string data = "\0\3\0\7payload"s, error = "\0\5\0\1File not found\0"s,
                    unterminated = "\0\5\0\2no terminator"s;
  // One Packet is reused throughout, so parsing must replace old fields: the payload of block 7
  // has to be gone after the empty block 256.
  Packet p;
  ASSERT_TRUE(parse_packet(data, p));
  EXPECT_EQ(p.opcode, Opcode::data);
  EXPECT_EQ(p.block, 7);
  EXPECT_EQ(p.payload, "payload");

  ASSERT_TRUE(parse_packet("\0\3\1\0"s, p));  // the empty last block
  EXPECT_EQ(p.block, 256);
  EXPECT_TRUE(p.payload.empty());

  ASSERT_TRUE(parse_packet("\0\4\xff\xfe"s, p));
  EXPECT_EQ(p.opcode, Opcode::ack);
  EXPECT_EQ(p.block, 0xfffe);

  ASSERT_TRUE(parse_packet(error, p));
  EXPECT_EQ(p.opcode, Opcode::error);
  EXPECT_EQ(p.error_code, 1);
  EXPECT_EQ(p.message, "File not found");
  // An error text may lack its final NUL and then runs to the end of the datagram. An OACK with
  // the same lack is refused in the next test.
  ASSERT_TRUE(parse_packet(unterminated, p));
  EXPECT_EQ(p.message, "no terminator");

  // Option names come back in lower case, BLKSIZE as blksize, so code that looks them up needs one
  // spelling.
  ASSERT_TRUE(parse_packet("\0\6BLKSIZE\0008192\0tsize\0001048576\0"s, p));
  EXPECT_EQ(p.opcode, Opcode::oack);
  EXPECT_EQ(p.options, (OptionList{{"blksize", "8192"}, {"tsize", "1048576"}}));
}

TEST(TftpPacket, RefusesMalformedDatagrams) {
  Packet p;
  // In order: too short for an opcode, block number cut off, requests, which a client does not
  // expect to receive, an unknown opcode, and option lists with an unended value, no value or an
  // empty name.
  for (const std::string& bad : {""s, "\0"s, "\0\3\0"s, "\0\4"s, "\0\1file\0octet\0"s,
                                 "\0\2f\0octet\0"s, "\0\7\0\0"s, "\0\6blksize\0008192"s,
                                 "\0\6blksize"s, "\0\6\0x\0"s}) {
    EXPECT_FALSE(parse_packet(bad, p)) << testing::PrintToString(bad);
  }
}

TEST(TftpPacket, ServerErrorsMapToResults) {
  EXPECT_EQ(error_result(kFileNotFound), ZARNE_TFTP_NOTFOUND);
  EXPECT_EQ(error_result(kAccessViolation), ZARNE_TFTP_PERM);
  EXPECT_EQ(error_result(kDiskFull), ZARNE_REMOTE_DISK_FULL);
  EXPECT_EQ(error_result(kIllegalOperation), ZARNE_TFTP_ILLEGAL);
  EXPECT_EQ(error_result(kUnknownTransferId), ZARNE_TFTP_UNKNOWNID);
  EXPECT_EQ(error_result(kFileExists), ZARNE_REMOTE_FILE_EXISTS);
  EXPECT_EQ(error_result(kNoSuchUser), ZARNE_TFTP_NOSUCHUSER);
  // Codes without a result of their own, even an unassigned number like 99, fall back to the
  // illegal-operation result, so they still count as failures.
  EXPECT_EQ(error_result(kNotDefined), ZARNE_TFTP_ILLEGAL);
  EXPECT_EQ(error_result(kOptionRefused), ZARNE_TFTP_ILLEGAL);
  EXPECT_EQ(error_result(99), ZARNE_TFTP_ILLEGAL);
}

TEST(TftpNegotiation, RequestListsOnlyWhatIsAsked) {
  EXPECT_TRUE(request_options({}).empty());
  // The fields are blksize, tsize and timeout. A tsize of 0 is a real request, so leaving it out
  // takes std::nullopt.
  EXPECT_EQ(request_options({8192, 0, 3}),
            (OptionList{{"blksize", "8192"}, {"tsize", "0"}, {"timeout", "3"}}));
}

TEST(TftpNegotiation, GrantsWithinWhatWasAsked) {
  AskedOptions asked{8192, 0, 5};
  Granted granted;
  std::string reason;
  ASSERT_TRUE(accept_oack(asked, {{"blksize", "1024"}, {"tsize", "77"}, {"timeout", "5"}},
                          granted, reason));
  EXPECT_EQ(granted.blksize, 1024u);
  EXPECT_EQ(granted.tsize, 77);
  // Options the server leaves out keep their defaults.
  ASSERT_TRUE(accept_oack(asked, {{"tsize", "0"}}, granted, reason));
  // granted still held 1024 from the call before, so accept_oack() has to start from the defaults
  // and not just overwrite what is listed.
  EXPECT_EQ(granted.blksize, kDefaultBlockSize);
}

TEST(TftpNegotiation, RefusesWhatWasNotAsked) {
  Granted granted;
  std::string reason;
  struct Case {
    AskedOptions asked;
    OptionList oack;
  };
  // An option that was not asked for is refused even with a sensible value, as blksize 512 is in
  // the second row.
  for (const Case& c : std::initializer_list<Case>{
           {{512, std::nullopt, 0}, {{"windowsize", "4"}}},   // never asked
           {{0, 0, 0}, {{"blksize", "512"}}},                  // blksize not asked
           {{1024, 0, 0}, {{"blksize", "2048"}}},              // more than asked
           {{1024, 0, 0}, {{"blksize", "7"}}},                 // below the minimum
           {{1024, 0, 0}, {{"blksize", "1k"}}},                // not a number
           {{1024, 0, 0}, {{"tsize", "-1"}}},
           {{1024, 0, 2}, {{"timeout", "0"}}},
       }) {
    EXPECT_FALSE(accept_oack(c.asked, c.oack, granted, reason)) << c.oack[0].first;
    EXPECT_FALSE(reason.empty());
  }
}

// Decodes `wire` fed in pieces of `step` bytes.
std::string decode_in_steps(const std::string& wire, size_t step) {
  NetasciiDecoder decoder;
  std::string out;
  for (size_t at = 0; at < wire.size(); at += step) decoder.decode(wire.substr(at, step), out);
  // A CR at the end of a piece waits for the next byte to show what it means. finish() releases
  // one that ends the input; without it the last CR would be lost.
  decoder.finish(out);
  return out;
}

TEST(Netascii, DecodesTheSameAtEveryBlockBoundary) {
  // CR LF becomes LF and CR NUL becomes CR. In CR CR LF the first CR stands alone and the second
  // joins the LF, giving CR LF.
  const std::string wire = "line one\r\nbare\r\0cr\r\n\r\n\r\r\nend\r"s;
  const std::string local = "line one\nbare\rcr\n\n\r\nend\r"s;
  for (size_t step : {1, 2, 3, 5, 64}) {
    EXPECT_EQ(decode_in_steps(wire, step), local) << "step " << step;
  }
  // A CR followed by something other than LF or NUL is kept with it.
  EXPECT_EQ(decode_in_steps("a\rb", 1), "a\rb");
}

TEST(Netascii, EncodesLineEndsAndBareCarriageReturns) {
  std::string wire;
  // CR and LF are encoded separately, so a local CR LF becomes CR NUL CR LF and decodes to the
  // same pair.
  netascii_encode("a\nb\rc\r\n", wire);
  EXPECT_EQ(wire, "a\r\nb\r\0c\r\0\r\n"s);
  EXPECT_EQ(decode_in_steps(wire, 1), "a\nb\rc\r\n");
}

}  // namespace
