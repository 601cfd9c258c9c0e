// The pure parts of the SCP and SFTP engines: known_hosts lookups, the MD5
// fingerprint pin, SFTP quote commands and long listing lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "proto/ssh/host_fingerprint.h"
#include "proto/ssh/known_hosts.h"
#include "proto/ssh/listing.h"
#include "proto/ssh/quote_command.h"
#include "proto/ssh/remote_path.h"
#include "util/base64.h"

namespace zarn::ssh {
namespace {

// Keys are held in base64, as a known_hosts line carries them. line() writes that text into a
// file, while blob() decodes it into the bytes that stand for the key a server presents.
const char* const kEd25519 =
    "AAAAC3NzaC1lZDI1NTE5AAAAILxMurCS/M2xNNnSUXsqDmZcClExJmAuSC7PhtS7hWLy";
const char* const kEcdsa =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBNCQSY1lo+KvYhUxotljR5PNZXKClPu2WbbkAtc"
    "R0RGKt904Ez4+wY21jaOpnYtTyGTh6z72ybBn/1SKvx0q+oE=";
// The same ed25519 key type with other key bytes.
const char* const kOtherEd25519 =
    "AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

std::vector<unsigned char> blob(const char* b64) {
  std::vector<unsigned char> out;
  EXPECT_TRUE(base64_decode(b64, out));
  return out;
}

// Ends in a newline so that results can be joined into a file of several lines. The type is
// written as given and not compared with the key.
std::string line(const std::string& hosts, const char* type, const char* key) {
  return hosts + " " + type + " " + key + "\n";
}

TEST(KnownHosts, NameCarriesThePortUnless22) {
  // The name is lower-cased, and any port other than 22 is added in the bracketed form.
  EXPECT_EQ(known_hosts_name("Example.ORG", 22), "example.org");
  EXPECT_EQ(known_hosts_name("127.0.0.1", 2222), "[127.0.0.1]:2222");
  EXPECT_EQ(key_type_of_blob(blob(kEcdsa)), "ecdsa-sha2-nistp256");
  // The length prefix promises nine bytes but only one follows, so the type comes back empty
  // instead of being read past the end.
  EXPECT_EQ(key_type_of_blob({0, 0, 0, 9, 'a'}), "");
}

TEST(KnownHosts, Verdicts) {
  struct Case {
    std::string file;
    const char* host;
    int port;
    const char* key;
    KnownHostStatus want;
    // Counted from 1, including comments, blank lines and unreadable ones; 0 when no line decides.
    size_t want_line;
  };
  const std::string ed = line("example.org", "ssh-ed25519", kEd25519);
  const std::string ec = line("example.org", "ecdsa-sha2-nistp256", kEcdsa);
  const Case cases[] = {
      {ed, "example.org", 22, kEd25519, KnownHostStatus::kMatch, 1},
      {ed, "EXAMPLE.org", 22, kEd25519, KnownHostStatus::kMatch, 1},
      {ed, "example.org", 22, kOtherEd25519, KnownHostStatus::kMismatch, 1},
      {ed, "example.com", 22, kEd25519, KnownHostStatus::kUnknown, 0},
      // Listed for port 22 only: another port is a different host.
      {ed, "example.org", 2222, kEd25519, KnownHostStatus::kUnknown, 0},
      {line("[example.org]:2222", "ssh-ed25519", kEd25519), "example.org", 2222, kEd25519,
       KnownHostStatus::kMatch, 1},
      // Comments, blank lines and a list of names; the match is on line 3.
      {"# comment\n\n" + line("a.test,example.org", "ssh-ed25519", kEd25519), "example.org", 22,
       kEd25519, KnownHostStatus::kMatch, 3},
      {line("*.org,!bad.org", "ssh-ed25519", kEd25519), "bad.org", 22, kEd25519,
       KnownHostStatus::kUnknown, 0},
      {line("*.org,!bad.org", "ssh-ed25519", kEd25519), "good.org", 22, kEd25519,
       KnownHostStatus::kMatch, 1},
      // Only another key type listed: refused, naming the listed type.
      {ec, "example.org", 22, kEd25519, KnownHostStatus::kMismatch, 1},
      // A stale key of the same type after the right one does not matter.
      {ed + line("example.org", "ssh-ed25519", kOtherEd25519), "example.org", 22, kEd25519,
       KnownHostStatus::kMatch, 1},
      {ed + "@revoked * ssh-ed25519 " + kEd25519 + "\n", "example.org", 22, kEd25519,
       KnownHostStatus::kRevoked, 2},
      {"@cert-authority example.org ssh-ed25519 " + std::string(kEd25519) + "\n", "example.org",
       22, kEd25519, KnownHostStatus::kUnknown, 0},
      // Hashed names (HMAC-SHA1 with the salt), with and without a port.
      {line("|1|AAECAwQFBgcICQoLDA0ODxAREhM=|zKYaAqmSav3Qxr2sffNqWFIcbe4=", "ssh-ed25519",
            kEd25519),
       "127.0.0.1", 2222, kEd25519, KnownHostStatus::kMatch, 1},
      {line("|1|AAECAwQFBgcICQoLDA0ODxAREhM=|bFDVYqbsfLlUB0fPAZemUYx8Gnc=", "ssh-ed25519",
            kEd25519),
       "example.org", 22, kOtherEd25519, KnownHostStatus::kMismatch, 1},
      {line("|1|AAECAwQFBgcICQoLDA0ODxAREhM=|bFDVYqbsfLlUB0fPAZemUYx8Gnc=", "ssh-ed25519",
            kEd25519),
       "example.net", 22, kEd25519, KnownHostStatus::kUnknown, 0},
      {"garbage\n" + ed, "example.org", 22, kEd25519, KnownHostStatus::kMatch, 2},
  };
  for (const Case& c : cases) {
    // The file is passed as text, so each case is independent of the user's real known_hosts.
    KnownHostVerdict verdict = check_known_host(c.file, c.host, c.port, blob(c.key));
    EXPECT_EQ(verdict.status, c.want) << c.file << " for " << c.host << ":" << c.port;
    EXPECT_EQ(verdict.line, c.want_line) << c.file;
  }
  // On a mismatch caused by another key type, the verdict also names the type that is listed, here
  // ECDSA although an ed25519 key was presented.
  EXPECT_EQ(check_known_host(ec, "example.org", 22, blob(kEd25519)).listed_type,
            "ecdsa-sha2-nistp256");
}

TEST(KnownHosts, KeyTypesInFileOrder) {
  // The repeated ECDSA line must add nothing to the result, and the ssh-rsa line belongs to
  // another host. That leaves two types, in the order of their first appearance.
  std::string file = line("example.org", "ecdsa-sha2-nistp256", kEcdsa) +
                     line("other.org", "ssh-rsa", kEd25519) +
                     line("example.org", "ssh-ed25519", kEd25519) +
                     line("example.org", "ecdsa-sha2-nistp256", kEcdsa);
  EXPECT_EQ(known_key_types(file, "example.org", 22),
            (std::vector<std::string>{"ecdsa-sha2-nistp256", "ssh-ed25519"}));
}

TEST(KnownHosts, Patterns) {
  EXPECT_TRUE(host_pattern_matches("*", "anything"));
  EXPECT_TRUE(host_pattern_matches("192.168.?.1", "192.168.7.1"));
  // A question mark stands for exactly one character, so it takes the 7 but not the 17.
  EXPECT_FALSE(host_pattern_matches("192.168.?.1", "192.168.17.1"));
  // Needs the first star to take "x" and the second to take "bc".
  EXPECT_TRUE(host_pattern_matches("*.a*.test", "x.abc.test"));
  // The dot is literal, so a bare "test" does not match.
  EXPECT_FALSE(host_pattern_matches("*.test", "test"));
  // Brackets are ordinary characters here, not a set as in shell patterns; otherwise names with a
  // port could not be matched.
  EXPECT_TRUE(host_pattern_matches("[h]:*", "[h]:2200"));
}

TEST(HostFingerprint, ComparesWithoutCase) {
  // The 16 digest bytes become 32 hex digits. The refusals cover a changed last digit, a text one
  // digit short and the colon-separated form; only the case of the letters is ignored.
  const unsigned char digest[kMd5Length] = {0x6f, 0xc1, 0xb4, 0xbf, 0x15, 0x29, 0x7d, 0x8b,
                                            0x9f, 0xe6, 0x45, 0x6e, 0xa5, 0xac, 0xf8, 0x1b};
  EXPECT_EQ(md5_hex(digest), "6fc1b4bf15297d8b9fe6456ea5acf81b");
  EXPECT_TRUE(md5_fingerprint_matches("6fc1b4bf15297d8b9fe6456ea5acf81b", digest));
  EXPECT_TRUE(md5_fingerprint_matches("6FC1B4BF15297D8B9FE6456EA5ACF81B", digest));
  EXPECT_FALSE(md5_fingerprint_matches("6fc1b4bf15297d8b9fe6456ea5acf81c", digest));
  EXPECT_FALSE(md5_fingerprint_matches("6fc1b4bf15297d8b9fe6456ea5acf81", digest));
  EXPECT_FALSE(md5_fingerprint_matches("6f:c1:b4:bf:15:29:7d:8b:9f:e6:45:6e:a5:ac:f8:1b", digest));
}

TEST(QuoteCommand, ParsesVerbsAndArguments) {
  struct Case {
    const char* text;
    QuoteVerb verb;
    std::vector<std::string> args;
    // The first argument as a number for chmod, chown and chgrp, and 0 for the others. It is octal
    // for chmod, so 0755 is 493, and decimal for owners and groups; args keeps the original text
    // as well.
    unsigned long number;
    // Set by a leading star, which may be followed by spaces and is not part of the verb.
    bool may_fail;
  };
  const Case cases[] = {
      {"pwd", QuoteVerb::kPwd, {}, 0, false},
      {"*rm  gone.txt", QuoteVerb::kRm, {"gone.txt"}, 0, true},
      {"* rmdir d", QuoteVerb::kRmdir, {"d"}, 0, true},
      {"chmod 0755 bin/run", QuoteVerb::kChmod, {"0755", "bin/run"}, 0755, false},
      {"chown 1001 f", QuoteVerb::kChown, {"1001", "f"}, 1001, false},
      {"CHGRP 7 f", QuoteVerb::kChgrp, {"7", "f"}, 7, false},
      {"rename \"a b.txt\" \"c \\\"d\\\\\"", QuoteVerb::kRename, {"a b.txt", "c \"d\\"}, 0, false},
      {"symlink target link", QuoteVerb::kLn, {"target", "link"}, 0, false},
      {"ln target link", QuoteVerb::kLn, {"target", "link"}, 0, false},
      {"mkdir \"\"", QuoteVerb::kMkdir, {""}, 0, false},
      {"statvfs /", QuoteVerb::kStatvfs, {"/"}, 0, false},
      {"mkdir a\\b", QuoteVerb::kMkdir, {"a\\b"}, 0, false},
  };
  for (const Case& c : cases) {
    QuoteCommand command;
    std::string error;
    // Stops the test on a failed parse, because the fields compared below would mean nothing.
    ASSERT_TRUE(parse_quote_command(c.text, command, error)) << c.text << ": " << error;
    EXPECT_EQ(command.verb, c.verb) << c.text;
    EXPECT_EQ(command.args, c.args) << c.text;
    EXPECT_EQ(command.number, c.number) << c.text;
    EXPECT_EQ(command.may_fail, c.may_fail) << c.text;
  }
}

TEST(QuoteCommand, RefusesMalformedLines) {
  const char* const bad[] = {
      "",                     // no command
      "frobnicate x",         // unknown verb
      "rm",                   // missing path
      "rm a b",               // one too many
      "rename \"a b",         // open quote
      "rename \"a\"b c",      // quote glued to a word
      "chmod 0789 f",         // not octal
      "chown me f",           // not a number
      "pwd extra",
  };
  for (const char* text : bad) {
    QuoteCommand command;
    std::string error;
    EXPECT_FALSE(parse_quote_command(text, command, error)) << text;
    // A refusal must also explain itself, so an empty message fails the test even when the line
    // was rejected.
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(Listing, LongLines) {
  // Listing times are shown in local time. Fixing the zone, and having tzset pick it up, makes the
  // expected hours the same on every machine.
  setenv("TZ", "UTC", 1);
  tzset();
  const time_t now = 1766286000;  // 2025-12-21 03:00 UTC
  RemoteEntry file{"notes.txt", S_IFREG | 0644, 1001, 100, 1234, now - 3600, ""};
  EXPECT_EQ(format_listing_line(file, now),
            "-rw-r--r--    1 1001     100          1234 Dec 21 02:00 notes.txt");
  // 400 days before now is 16 November 2024. An entry that old shows its year where a recent one
  // shows the time of day.
  RemoteEntry old{"old", S_IFDIR | 0755, 0, 0, 4096, now - 400 * 86400, ""};
  EXPECT_EQ(format_listing_line(old, now),
            "drwxr-xr-x    1 0        0            4096 Nov 16  2024 old");
  RemoteEntry link{"l", S_IFLNK | 0777, 1, 1, 6, now, "target"};
  EXPECT_EQ(format_listing_line(link, now),
            "lrwxrwxrwx    1 1        1               6 Dec 21 03:00 l -> target");
  // Special bits replace the execute letter: lower case when execute is also set, as in 04755, and
  // upper case when it is not. In 02640 the group has only read, which gives "r-S".
  EXPECT_EQ(mode_letters(S_IFREG | 04755), "-rwsr-xr-x");
  EXPECT_EQ(mode_letters(S_IFDIR | 01777), "drwxrwxrwt");
  EXPECT_EQ(mode_letters(S_IFREG | 02640), "-rw-r-S---");
  EXPECT_EQ(mode_letters(std::nullopt), "?---------");
  // A server may leave attributes out. Missing mode and owners appear as question marks, a missing
  // size as 0 and a missing time as blanks, so the name keeps its column.
  RemoteEntry bare{"x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""};
  EXPECT_EQ(format_listing_line(bare, now), "?---------    1 ?        ?               0              x");
}

TEST(RemotePath, HomeRelativeAndDirectories) {
  struct Case {
    const char* url_path;
    const char* path;
    bool home_relative;
    bool directory;
    const char* in_home;  // what an SFTP server with the home /home/u is asked for
  };
  // Only "~" as a whole first segment means the home directory, so "/~x/f" stays absolute.
  // Decoding turns %20 into a space and %2F into a real separator. "/~" is not marked as a
  // directory, unlike "/~/", yet both lead to "/home/u/". An empty path becomes the root.
  const Case cases[] = {
      {"/~/notes.txt", "notes.txt", true, false, "/home/u/notes.txt"},
      {"/~/", "", true, true, "/home/u/"},
      {"/~", "", true, false, "/home/u/"},
      {"/etc/motd", "/etc/motd", false, false, "/etc/motd"},
      {"/srv/dir/", "/srv/dir/", false, true, "/srv/dir/"},
      {"/~/a%20b/c%2Fd", "a b/c/d", true, false, "/home/u/a b/c/d"},
      {"/~x/f", "/~x/f", false, false, "/~x/f"},
      {"", "/", false, true, "/"},
  };
  for (const Case& c : cases) {
    RemotePath remote;
    std::string error;
    ASSERT_TRUE(decode_remote_path(c.url_path, remote, error)) << c.url_path;
    EXPECT_EQ(remote.path, c.path) << c.url_path;
    EXPECT_EQ(remote.home_relative, c.home_relative) << c.url_path;
    EXPECT_EQ(remote.directory, c.directory) << c.url_path;
    // The home directory is put in front of home-relative paths only, with a slash between the
    // two; absolute paths pass through unchanged.
    EXPECT_EQ(sftp_path(remote, "/home/u"), c.in_home) << c.url_path;
  }
  RemotePath remote;
  std::string error;
  // %00 would place a zero byte in the path, where a C string ends, and "zz" is not a pair of hex
  // digits.
  EXPECT_FALSE(decode_remote_path("/a%00b", remote, error));
  EXPECT_FALSE(decode_remote_path("/a%zz", remote, error));
}

}  // namespace
}  // namespace zarn::ssh
