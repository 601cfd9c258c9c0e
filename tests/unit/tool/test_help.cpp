/*
 * Checks the text that the usage, version, engine and manual printers send to standard output.
 * Each printer runs inside `stdout_of`, and the captured text is mostly split into lines and
 * compared by position. The version tests swap the global library record for a made-up one so the
 * result does not depend on the linked library. The manual is inflated here with zlib and compared
 * with what `hugehelp` prints, which checks the two decoders against each other.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "help/help.h"
#include "help/manual_data.h"

using namespace zarntool;

namespace {

template <typename Fn>
std::string stdout_of(Fn&& print) {
  // Flushing first keeps text that is already buffered out of the capture; flushing again before
  // the capture ends brings in what `print` left in the buffer. gtest allows one stdout capture at
  // a time, so calls must not be nested.
  fflush(stdout);
  testing::internal::CaptureStdout();
  print();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // `getline` drops the newline, so a final newline adds no empty line, and a missing one would go
  // unnoticed.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The long option a usage row names: the word after the short-option column.
std::string long_option_of(const std::string& row) {
  size_t start = row.find("--");
  // When no blank follows the option, the count becomes huge and `substr` stops at the end of the
  // row. A row without `--` would make `substr` throw.
  return row.substr(start, row.find(' ', start) - start);
}

// Compared index by index with the printed rows, so a new option has to be inserted here at the
// same position. The order is not strictly alphabetical: `--dns-servers` comes before
// `--dns-interface`.
const char* const usage_order[] = {
    "--anyauth", "--append", "--basic", "--cacert", "--capath", "--cert", "--cert-type",
    "--ciphers", "--compressed", "--config", "--connect-timeout", "--continue-at", "--cookie",
    "--cookie-jar", "--create-dirs", "--crlf", "--crlfile", "--data", "--data-ascii",
    "--data-binary", "--data-urlencode", "--delegation", "--digest", "--disable-eprt",
    "--disable-epsv", "--dns-servers", "--dns-interface", "--dns-ipv4-addr", "--dns-ipv6-addr",
    "--dump-header", "--egd-file", "--engine", "--fail", "--form", "--form-string",
    "--ftp-account", "--ftp-alternative-to-user", "--ftp-create-dirs", "--ftp-method",
    "--ftp-pasv", "--ftp-port", "--ftp-skip-pasv-ip", "--ftp-pret", "--ftp-ssl-ccc",
    "--ftp-ssl-ccc-mode", "--ftp-ssl-control", "--get", "--globoff", "--header", "--head",
    "--help", "--hostpubmd5", "--http1.0", "--http1.1", "--http2", "--ignore-content-length",
    "--include", "--insecure", "--interface", "--ipv4", "--ipv6", "--junk-session-cookies",
    "--keepalive-time", "--key", "--key-type", "--krb", "--libzarn", "--limit-rate",
    "--list-only", "--local-port", "--location", "--location-trusted", "--login-options",
    "--manual", "--mail-from", "--mail-rcpt", "--mail-auth", "--max-filesize", "--max-redirs",
    "--max-time", "--metalink", "--negotiate", "--netrc", "--netrc-optional", "--netrc-file",
    "--next", "--no-alpn", "--no-buffer", "--no-keepalive", "--no-npn", "--no-sessionid",
    "--noproxy", "--ntlm", "--oauth2-bearer", "--output", "--pass", "--post301", "--post302",
    "--post303", "--progress-bar", "--proto", "--proto-redir", "--proxy", "--proxy-anyauth",
    "--proxy-basic", "--proxy-digest", "--proxy-negotiate", "--proxy-ntlm", "--proxy-user",
    "--proxy1.0", "--proxytunnel", "--pubkey", "--quote", "--random-file", "--range", "--raw",
    "--referer", "--remote-header-name", "--remote-name", "--remote-name-all", "--remote-time",
    "--request", "--resolve", "--retry", "--retry-delay", "--retry-max-time", "--sasl-ir",
    "--show-error", "--silent", "--socks4", "--socks4a", "--socks5", "--socks5-hostname",
    "--speed-limit", "--speed-time", "--ssl", "--ssl-reqd", "--sslv2", "--sslv3",
    "--ssl-allow-beast", "--stderr", "--tcp-nodelay", "--telnet-option", "--tftp-blksize",
    "--time-cond", "--tlsv1", "--tlsv1.0", "--tlsv1.1", "--tlsv1.2", "--trace", "--trace-ascii",
    "--trace-time", "--tr-encoding", "--upload-file", "--url", "--use-ascii", "--user",
    "--tlsuser", "--tlspassword", "--tlsauthtype", "--user-agent", "--verbose", "--version",
    "--write-out", "--xattr"};

TEST(Usage, HasFixedFrameAndOneRowPerOptionInOrder) {
  std::vector<std::string> lines = lines_of(stdout_of(tool_help));
  // Two heading lines, 165 option rows and the closing `-q` line. An ASSERT is needed because the
  // indexing below relies on this size.
  ASSERT_EQ(lines.size(), 168u);
  EXPECT_EQ(lines[0], "Usage: zarn [options...] <url>");
  EXPECT_EQ(lines[1], "Options: (H) means HTTP/HTTPS only, (F) means FTP only");
  EXPECT_EQ(lines[167], " -q                 If used as the first parameter disables .zarnrc");

  // The `-q` line is left out because it has no long option to extract.
  std::vector<std::string> rows(lines.begin() + 2, lines.end() - 1);
  // Must stop the test on a mismatch, or the loop could read past the end of `usage_order`.
  ASSERT_EQ(rows.size(), std::size(usage_order));
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(long_option_of(rows[i]), usage_order[i]);
}

TEST(Usage, RowsKeepTheColumnLayout) {
  std::vector<std::string> lines = lines_of(stdout_of(tool_help));
  for (const char* fixed :
       {" -F, --form CONTENT  Specify HTTP multipart POST data (H)",
        "     --libzarn FILE  Dump libzarn equivalent code of this command line",
        " -M, --manual        Display the full manual",
        " -S, --show-error    Show error. With -s, make zarn show errors when they occur",
        " -V, --version       Show version number and quit",
        " -:  --next          Allows the following URL to use a separate set of options"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), fixed), lines.end()) << fixed;
  }
  // Skips the two headings and the final `-q` line.
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    const std::string& row = lines[i];
    // A short form has the letter at index 2, then a comma or a blank, then a blank. The blank
    // alternative is for `-:  --next`, which has no comma.
    bool short_form = row.compare(0, 2, " -") == 0 && (row[3] == ',' || row[3] == ' ') &&
                      row[4] == ' ';
    EXPECT_TRUE(short_form || row.compare(0, 7, "     --") == 0) << row;
    EXPECT_LE(row.size(), 79u) << row;
    // A short option text is padded so that its description starts in column 22.
    size_t gap = row.find("  ", 5);
    // The search starts at index 5 to pass over the leading blanks of long-only rows and the
    // double blank in `-:  --next`. For ` -F, --form CONTENT  Specify` the gap is at index 19 and
    // the description at index 21, which is column 22. Rows with longer option text have no gap
    // this early and are not checked.
    if (gap != std::string::npos && gap <= 19) {
      EXPECT_EQ(row.find_first_not_of(' ', gap), 21u) << row;
    }
  }
}

// A record the version listing can be pointed at instead of the library's.
struct FakeLibrary {
  zarn_version_info_data record{};
  // Initialised before the constructor body runs, so it holds the real record by the time
  // `zarninfo` is redirected.
  zarn_version_info_data* saved = zarninfo;
  FakeLibrary(const char* const* protocols, int features) {
    record.age = ZARN_VERSION_NOW;
    record.protocols = protocols;
    record.features = features;
    // The global now points into this object, so the object must stay alive while the listing is
    // printed. The destructor puts the old pointer back even when an ASSERT leaves the test early.
    zarninfo = &record;
  }
  ~FakeLibrary() { zarninfo = saved; }
};

TEST(Version, ListsProtocolsAndKnownFeaturesInTableOrder) {
  // The protocol list ends with a null pointer instead of carrying a length.
  const char* const protocols[] = {"file", "http", "https", nullptr};
  // The bits are combined in a different order from the expected names, so the result shows that
  // the table decides the order.
  FakeLibrary fake(protocols, ZARN_VERSION_HTTP2 | ZARN_VERSION_IPV6 | ZARN_VERSION_ASYNCHDNS |
                                  ZARN_VERSION_SSL | ZARN_VERSION_BROTLI | ZARN_VERSION_ZSTD);
  std::vector<std::string> lines = lines_of(stdout_of(tool_version_info));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string("zarn ") + ZARN_TOOL_VERSION + " (" + ZARN_HOST_TRIPLE + ") " +
                          zarn_version());
  // A blank follows each name, including the last one.
  EXPECT_EQ(lines[1], "Protocols: file http https ");
  // Bits outside the feature table (brotli, zstd) are not named.
  EXPECT_EQ(lines[2], "Features: AsynchDNS IPv6 SSL HTTP2 ");
}

TEST(Version, OmitsListsTheLibraryLacks) {
  struct Case {
    bool with_protocols;
    int features;
    size_t lines;
    const char* second_line;
  };
  const char* const protocols[] = {"http", nullptr};
  // A null protocol list or a zero feature mask removes its line altogether. A mask with only
  // unnamed bits is not zero, so the label is still printed with nothing after it.
  for (const Case& c : {Case{false, ZARN_VERSION_LIBZ, 2, "Features: libz "},
                        Case{true, 0, 2, "Protocols: http "},
                        Case{false, 0, 1, nullptr},
                        Case{false, ZARN_VERSION_BROTLI, 2, "Features: "}}) {
    // Built anew for each case, so the library's record is restored between rounds.
    FakeLibrary fake(c.with_protocols ? protocols : nullptr, c.features);
    std::vector<std::string> lines = lines_of(stdout_of(tool_version_info));
    ASSERT_EQ(lines.size(), c.lines);
    if (c.second_line) {
      EXPECT_EQ(lines[1], c.second_line);
    }
  }
}

TEST(Engines, ListStartsWithHeadingAndIndentsEveryEngine) {
  ZARN* handle = zarn_easy_init();
  ASSERT_NE(handle, nullptr);
  std::vector<std::string> lines = lines_of(stdout_of([&] { tool_list_engines(handle); }));
  // Released before the assertions, since a failing ASSERT returns at once and would leak the
  // handle.
  zarn_easy_cleanup(handle);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Build-time engines:");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].compare(0, 2, "  "), 0);
}

// Inflates the stored member the strict way: zlib checks header, CRC-32 and size.
std::string gunzip_stored_manual() {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib accept only the gzip format and verify its trailer.
  // The zeroed stream selects zlib's default allocators.
  EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  stream.next_in = const_cast<Bytef*>(manual_gz);
  // The stored length excludes the ten-byte gzip header, so it is added back to cover the whole
  // member.
  stream.avail_in = static_cast<uInt>(manual_gz_after_header + 10);
  std::string text;
  int status = Z_OK;
  // Runs until the stream ends or zlib reports an error; truncated data gives an error once no
  // progress is possible, so the loop cannot hang.
  while (status == Z_OK) {
    char chunk[16384];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    // `avail_out` is the unused room, so the difference is what this round produced.
    text.append(chunk, sizeof chunk - stream.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u) << "one gzip member and nothing after it";
  inflateEnd(&stream);
  return text;
}

TEST(Manual, StoredMemberIsAPlainGzipHeaderAndCheckedTrailer) {
  EXPECT_EQ(manual_gz[0], 0x1f);
  EXPECT_EQ(manual_gz[1], 0x8b);
  EXPECT_EQ(manual_gz[2], 8);
  // With no flags set the header is exactly ten bytes, which the length calculation above depends
  // on.
  EXPECT_EQ(manual_gz[3], 0) << "no optional header fields";
  EXPECT_FALSE(gunzip_stored_manual().empty());
}

TEST(Manual, PrintsTheWholeTextAcrossSeveralChunks) {
  std::string expected = gunzip_stored_manual();
  ASSERT_GT(expected.size(), 65536u) << "the manual should span more than one output chunk";
  std::string printed = stdout_of(hugehelp);
  EXPECT_EQ(printed.size(), expected.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both full texts; the size check
  // before it gives a short hint instead.
  EXPECT_TRUE(printed == expected);
  EXPECT_NE(printed.find("zarn moves data"), std::string::npos);
  EXPECT_NE(printed.find("EXIT STATUS"), std::string::npos);
  EXPECT_NE(printed.find("USAGE GUIDE"), std::string::npos);
}

}  // namespace
