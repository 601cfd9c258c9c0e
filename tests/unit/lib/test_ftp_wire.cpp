// What FTP replies carry and what the client sends back, as text: passive
// replies, active-mode arguments, SIZE and MDTM answers, the active-mode
// setting, and URL paths turned into directory changes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proto/ftp/active_spec.h"
#include "proto/ftp/path.h"
#include "proto/ftp/wire.h"

namespace {

using namespace zarn::ftp;

// The last two numbers are the high and low byte of the port: 195 * 256 + 80 = 50000, and 4 * 256
// + 1 = 1025. The parser looks for a run of six numbers from 0 to 255 wherever it stands in the
// text, so the short run "1,2" is passed over.
TEST(FtpWire, PassiveReplies) {
  struct Case { const char* text; const char* address; int port; };
  const Case cases[] = {
      {"Entering Passive Mode (127,0,0,1,195,80)", "127.0.0.1", 50000},
      {"Entering Passive Mode 10,1,2,3,0,21", "10.1.2.3", 21},  // no parentheses
      {"=127,0,0,1,4,1 ok", "127.0.0.1", 1025},
      {"at 1,2 then (192,168,0,9,255,255)", "192.168.0.9", 65535},  // a short run first
      {"(256,0,0,1,4,1)", nullptr, 0},                            // a number above 255
      {"(1,2,3,4,5)", nullptr, 0},
      {"(1,2,3,4,5,1000)", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_pasv_reply(c.text);
    // A null address in the table marks a reply that must be refused.
    if (!c.address) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->address, c.address);
    EXPECT_EQ(got->port, c.port);
  }
}

// The reply carries a port and no address, set between four equal delimiters. The delimiter may be
// another character than "|", as in "(!!!21!)".
TEST(FtpWire, ExtendedPassiveReplies) {
  struct Case { const char* text; int port; };
  const Case cases[] = {
      {"Entering Extended Passive Mode (|||40000|)", 40000},
      {"ok (!!!21!)", 21},
      {"(|||0|)", 0},
      {"(|||65536|)", 0},
      {"(||40000|)", 0},
      {"(|!|40000|)", 0},   // delimiters must all be the same
      {"(|||40000|", 0},
      {"(111401)", 0},      // a digit cannot delimit
      {"no parenthesis", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_epsv_reply(c.text);
    // Port 0 in the table stands for "must be refused". This works because 0 is not an acceptable
    // port, so "(|||0|)" itself belongs to that group.
    if (c.port == 0) EXPECT_FALSE(got);
    else EXPECT_EQ(got, c.port);
  }
}

TEST(FtpWire, ActiveArguments) {
  // The first field is the address family, 1 for IPv4 and 2 for IPv6, chosen by the flag and not
  // by looking at the address.
  EXPECT_EQ(eprt_argument("127.0.0.1", false, 5000), "|1|127.0.0.1|5000|");
  EXPECT_EQ(eprt_argument("::1", true, 65535), "|2|::1|65535|");
  // The port is split into two bytes: 5000 = 19 * 256 + 136. Port 255 below fits in the low byte,
  // so its high byte is 0.
  EXPECT_EQ(port_argument("192.0.2.1", 5000), "192,0,2,1,19,136");
  EXPECT_EQ(port_argument("127.0.0.1", 255), "127,0,0,1,0,255");
  // This form has room for four address bytes, so an IPv6 address yields an empty string.
  EXPECT_EQ(port_argument("::1", 5000), "");
}

TEST(FtpWire, SizeAndModificationTime) {
  EXPECT_EQ(parse_size_reply("1234"), 1234);
  EXPECT_EQ(parse_size_reply(" 0 "), 0);
  // This is 2 to the power 40, which would not fit in a 32-bit size.
  EXPECT_EQ(parse_size_reply("1099511627776"), 1099511627776LL);
  // Text may follow the number after a blank, but not directly, which is why "12x" is refused
  // below.
  EXPECT_EQ(parse_size_reply("12 bytes"), 12);
  EXPECT_FALSE(parse_size_reply("-5"));
  EXPECT_FALSE(parse_size_reply("12x"));
  EXPECT_FALSE(parse_size_reply("File not found"));

  EXPECT_EQ(parse_mdtm_reply("19700101000000"), 0);
  EXPECT_EQ(parse_mdtm_reply("20240131235959"), 1706745599);
  // The fraction of a second is dropped, leaving noon on a leap day.
  EXPECT_EQ(parse_mdtm_reply("20240229120000.123"), 1709208000);
  EXPECT_FALSE(parse_mdtm_reply("20230229120000"));  // not a leap year
  EXPECT_FALSE(parse_mdtm_reply("20241301000000"));
  // One digit short of the fourteen a timestamp needs; the next line has a letter as the
  // fourteenth character.
  EXPECT_FALSE(parse_mdtm_reply("2024013123595"));
  EXPECT_FALSE(parse_mdtm_reply("2024013123595x"));
}

TEST(FtpActiveSpec, Forms) {
  // A single port fills both ends of the range, so ":2000" reads as 2000 to 2000. Zero at both
  // ends means that no port was given, which is why an explicit "host:0" is refused, as is a range
  // running downwards.
  struct Case { const char* text; bool ok; const char* where; int low; int high; };
  const Case cases[] = {
      {"-", true, "", 0, 0},
      {"", true, "", 0, 0},
      {"-:2000", true, "", 2000, 2000},
      {":2000-2010", true, "", 2000, 2010},
      {"eth0", true, "eth0", 0, 0},
      {"127.0.0.1:40000-40009", true, "127.0.0.1", 40000, 40009},
      {"ftp.example:21", true, "ftp.example", 21, 21},
      {"::1", true, "::1", 0, 0},  // a bare IPv6 address has no port part
      {"[::1]:3000", true, "::1", 3000, 3000},
      {"[::1]", true, "::1", 0, 0},
      {"host:", false, "", 0, 0},
      {"host:0", false, "", 0, 0},
      {"host:70000", false, "", 0, 0},
      {"host:10-5", false, "", 0, 0},
      {"host:1x", false, "", 0, 0},
      {"[::1", false, "", 0, 0},
      {"[::1]x", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_active_spec(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused setting has no value, so reading its fields below would be invalid.
    if (!c.ok) continue;
    EXPECT_EQ(got->where, c.where);
    EXPECT_EQ(got->port_low, c.low);
    EXPECT_EQ(got->port_high, c.high);
  }
}

TEST(FtpRemotePath, TypeSuffix) {
  struct Case { const char* in; const char* out; TypeCode type; };
  const Case cases[] = {
      {"/a/b.txt;type=a", "/a/b.txt", TypeCode::ascii},
      {"/a/b.txt;TYPE=I", "/a/b.txt", TypeCode::image},
      {"/dir/;type=d", "/dir/", TypeCode::directory},
      {"/a;type=x", "/a;type=x", TypeCode::none},
      {"/a;type=ab", "/a;type=ab", TypeCode::none},
      {"/plain", "/plain", TypeCode::none},
  };
  for (const auto& c : cases) {
    // strip_type_suffix edits its argument, so each case needs its own string. A suffix it does
    // not recognise stays part of the path, as with ";type=x" and ";type=ab".
    std::string path = c.in;
    EXPECT_EQ(strip_type_suffix(path), c.type) << c.in;
    EXPECT_EQ(path, c.out);
  }
}

// MULTICWD gives one directory per path segment, SINGLECWD joins them into one, and NOCWD keeps
// the whole path in the file name. Splitting comes before decoding: "/a%2Fb/c" has the one
// directory "a/b", not two. An extra slash at the start means the root, giving "/" and "etc" for
// "//etc/x", while an empty segment further in is dropped. A path ending in a slash has no file
// name.
TEST(FtpRemotePath, DirectoryMethods) {
  struct Case {
    const char* path;
    long method;
    std::vector<std::string> dirs;
    const char* file;
  };
  const Case cases[] = {
      {"/", ZARNFTPMETHOD_MULTICWD, {}, ""},
      {"/file.txt", ZARNFTPMETHOD_MULTICWD, {}, "file.txt"},
      {"/a/b/c.txt", ZARNFTPMETHOD_MULTICWD, {"a", "b"}, "c.txt"},
      {"/a//b/", ZARNFTPMETHOD_MULTICWD, {"a", "b"}, ""},
      {"//etc/x", ZARNFTPMETHOD_MULTICWD, {"/", "etc"}, "x"},
      {"/sp%20ace/f%2Fg", ZARNFTPMETHOD_MULTICWD, {"sp ace"}, "f/g"},
      {"/a%2Fb/c", ZARNFTPMETHOD_MULTICWD, {"a/b"}, "c"},
      {"/a/b/c.txt", ZARNFTPMETHOD_SINGLECWD, {"a/b"}, "c.txt"},
      {"//etc/x", ZARNFTPMETHOD_SINGLECWD, {"/etc"}, "x"},
      {"/c.txt", ZARNFTPMETHOD_SINGLECWD, {}, "c.txt"},
      {"/a/b/c.txt", ZARNFTPMETHOD_NOCWD, {}, "a/b/c.txt"},
      {"/a/b/", ZARNFTPMETHOD_NOCWD, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " method " + std::to_string(c.method));
    RemotePath got;
    std::string error;
    // Stops at the first failure, because the fields compared below are meaningless unless the
    // split succeeded.
    ASSERT_EQ(split_remote_path(c.path, c.method, got, error), ZARNE_OK) << error;
    EXPECT_EQ(got.dirs, c.dirs);
    EXPECT_EQ(got.file, c.file);
  }
}

// FTP commands end at a line break, so a decoded CR or LF inside a name would split one command
// into two. A NUL and incomplete or non-hex escapes are refused as well, whether they stand in a
// directory or in the file name.
TEST(FtpRemotePath, EncodedLineBreaksAndBadEscapesAreMalformed) {
  for (const char* path : {"/a%0d%0aDELE%20x", "/dir%0A/f", "/f%00", "/f%zz", "/d%2/f"}) {
    // Each method assembles the names differently, so the refusal is checked for all three.
    for (long method : {ZARNFTPMETHOD_MULTICWD, ZARNFTPMETHOD_SINGLECWD, ZARNFTPMETHOD_NOCWD}) {
      RemotePath got;
      std::string error;
      EXPECT_EQ(split_remote_path(path, method, got, error), ZARNE_URL_MALFORMAT) << path;
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
