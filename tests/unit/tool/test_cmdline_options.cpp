#include <sys/stat.h>

#include "test_cmdline_fixture.h"

using namespace cmdline_test;

class Options : public CmdlineTest {};

// ---- general, output and transfer control

TEST_F(Options, LimitRateUnits) {
  struct Case {
    const char* text;
    ArgResult result;
    zarn_off_t rate;
  };
  const Case cases[] = {
      {"100K", ARG_OK, 100 * 1024},          {"1G", ARG_OK, 1024LL * 1024 * 1024},
      {"10", ARG_OK, 10},                    {"2m", ARG_OK, 2 * 1024 * 1024},
      {"0x10", ARG_OK, 16},                 {"10KB", ARG_BAD_USE, 0},
      {"5x", ARG_BAD_USE, 0},                {"9000000000000G", ARG_BAD_NUMBER, 0},
  };
  for (const Case& c : cases) {
    s().limit_rate_send = s().limit_rate_recv = 0;
    EXPECT_EQ(option("--limit-rate", c.text), c.result) << c.text;
    EXPECT_EQ(s().limit_rate_send, c.rate) << c.text;
    EXPECT_EQ(s().limit_rate_recv, c.rate) << c.text;
  }
  EXPECT_NE(messages().find("Warning: unsupported rate unit. Use G, M, K or B!\n"), std::string::npos);
}

// Values no transfer can honour are refused while parsing (exit 2), before
// the library sees them: an overflowing conversion or a refused option
// there would stop the transfer instead, or wait without end.
TEST_F(Options, NumericValuesOutOfRange) {
  struct Case {
    const char* option;
    const char* text;
    ArgResult result;
  };
  const Case cases[] = {
      {"-m", "nan", ARG_BAD_NUMBER},
      {"-m", "inf", ARG_BAD_NUMBER},
      {"-m", "-inf", ARG_BAD_NUMBER},
      {"-m", "1e308", ARG_BAD_NUMBER},
      {"-m", "9223372036854776", ARG_BAD_NUMBER},  // 2^63 / 1000: milliseconds overflow
      {"-m", "9000000000000000", ARG_OK},
      {"-m", "-1", ARG_NEGATIVE},
      {"-m", "0.0009", ARG_OK},
      {"--connect-timeout", "nan", ARG_BAD_NUMBER},
      {"--connect-timeout", "1e308", ARG_BAD_NUMBER},
      {"--connect-timeout", "-0.5", ARG_NEGATIVE},
      {"--retry-delay", "9223372036854776", ARG_BAD_NUMBER},
      {"--retry-delay", "99999999999999999999", ARG_BAD_NUMBER},
      {"--retry-delay", "-1", ARG_NEGATIVE},
      {"--retry-max-time", "9223372036854776", ARG_BAD_NUMBER},
      {"--retry-max-time", "9223372036854775", ARG_OK},
      {"--limit-rate", "-1", ARG_NEGATIVE},
      {"--limit-rate", "-5k", ARG_NEGATIVE},
      {"--limit-rate", "99999999999999999999", ARG_BAD_NUMBER},
      {"--limit-rate", "k", ARG_BAD_NUMBER},
      {"--local-port", "-1", ARG_BAD_USE},
      {"--local-port", "1e308", ARG_BAD_USE},
      {"--local-port", "-0.5", ARG_BAD_USE},
      {"--local-port", "65536", ARG_BAD_USE},
      {"--local-port", "80-70000", ARG_BAD_USE},
      {"--local-port", "4000-", ARG_BAD_USE},
      {"--local-port", " 65535 ", ARG_OK},
      {"--tftp-blksize", "2147483648", ARG_BAD_NUMBER},
      {"--tftp-blksize", "65536", ARG_BAD_NUMBER},
      {"--tftp-blksize", "-1", ARG_NEGATIVE},
      {"--tftp-blksize", "65535", ARG_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(option(c.option, c.text), c.result) << c.option << " " << c.text;
}

TEST_F(Options, RangeAppendsDashAndChecksCharacters) {
  EXPECT_EQ(option("-r", "500"), ARG_OK);
  EXPECT_EQ(s().range, "500-");
  EXPECT_EQ(messages(),
            "Warning: A specified range MUST include at least one dash (-). Appending one \n"
            "Warning: for you!\n");
  EXPECT_EQ(option("-r", "0-99,200-299"), ARG_OK);
  EXPECT_EQ(s().range, "0-99,200-299");
  const size_t seen = messages().size();
  EXPECT_EQ(option("-r", "1-2x"), ARG_OK);
  EXPECT_EQ(s().range, "1-2x");
  EXPECT_EQ(messages().substr(seen).rfind("Warning: Invalid character is found in given range.", 0), 0u);
}

TEST_F(Options, ContinueAt) {
  EXPECT_EQ(option("-C", "-"), ARG_OK);
  EXPECT_EQ(s().continue_at_current, 1);
  EXPECT_EQ(s().continue_at_given, 1);
  EXPECT_EQ(option("-C", "0x10"), ARG_OK);
  EXPECT_EQ(s().continue_at, 16);
  EXPECT_EQ(s().continue_at_current, 0);
  EXPECT_EQ(option("-C", "010"), ARG_OK);
  EXPECT_EQ(s().continue_at, 8);
  EXPECT_EQ(option("-C", "-5"), ARG_NEGATIVE);
}

TEST_F(Options, NumbersAndTheirCompanions) {
  EXPECT_EQ(option("--max-redirs", "-1"), ARG_OK);
  EXPECT_EQ(s().max_redirs, -1);
  EXPECT_EQ(option("--max-redirs", "-2"), ARG_BAD_NUMBER);
  EXPECT_EQ(option("-y", "10"), ARG_OK);
  EXPECT_EQ(s().speed_limit, 1);
  EXPECT_EQ(s().speed_time, 10);
  EXPECT_EQ(option("-Y", "100"), ARG_OK);
  EXPECT_EQ(s().speed_time, 10);  // already chosen
  EXPECT_EQ(s().speed_limit, 100);
  EXPECT_EQ(option("-m", "2.5"), ARG_OK);
  EXPECT_DOUBLE_EQ(s().max_time, 2.5);
  EXPECT_EQ(option("--retry", "-1"), ARG_NEGATIVE);
  EXPECT_EQ(option("--tftp-blksize", "x"), ARG_BAD_NUMBER);
}

TEST_F(Options, SpeedLimitAloneSetsThePeriod) {
  EXPECT_EQ(option("-Y", "100"), ARG_OK);
  EXPECT_EQ(s().speed_time, 30);
}

TEST_F(Options, TimeCondition) {
  EXPECT_EQ(option("-z", "-Sun, 06 Nov 1994 08:49:37 GMT"), ARG_OK);
  EXPECT_EQ(s().time_cond, 2);
  EXPECT_EQ(s().time_value, 784111777);
  const std::string file = write_file("stamp", "x");
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(option("-z", ("=" + file).c_str()), ARG_OK);
  EXPECT_EQ(s().time_cond, 3);
  EXPECT_EQ(s().time_value, info.st_mtime);
  EXPECT_EQ(messages(), "");
  EXPECT_EQ(option("-z", "no such date or file"), ARG_OK);
  EXPECT_EQ(s().time_cond, 0);
  EXPECT_EQ(messages().rfind("Warning: Illegal date format for -z, --timecond", 0), 0u);
}

TEST_F(Options, SilentAndShowError) {
  struct Case {
    std::vector<std::string> words;
    int show_error;
  };
  const Case cases[] = {{{"-s"}, 0}, {{"-s", "-S"}, 1}, {{"-S", "-s"}, 1}, {{"--no-silent"}, 1}};
  for (const Case& c : cases) {
    global.show_error = -1;
    ASSERT_EQ(parse(c.words), ARG_OK);
    EXPECT_EQ(global.show_error, c.show_error) << c.words.size();
  }
}

TEST_F(Options, TraceChoicesWarnOnlyWhenKindChanges) {
  EXPECT_EQ(parse({"--trace", "a", "--trace", "b"}), ARG_OK);
  EXPECT_EQ(messages(), "");
  EXPECT_EQ(parse({"-v"}), ARG_OK);
  EXPECT_EQ(messages(), "Warning: -v, --verbose overrides an earlier trace/verbose option\n");
  EXPECT_EQ(global.trace_file, "%");
  EXPECT_EQ(global.trace_type, 3);
  EXPECT_EQ(parse({"--no-verbose"}), ARG_OK);
  EXPECT_EQ(global.trace_type, 0);
  EXPECT_EQ(global.trace_file, "%");
  EXPECT_EQ(parse({"--trace-ascii", "c"}), ARG_OK);
  EXPECT_EQ(global.trace_type, 2);
}

TEST_F(Options, StderrRedirects) {
  const std::string target = (scratch() / "errors.txt").string();
  EXPECT_EQ(parse({"--stderr", target, "--test-event"}), ARG_OK);
  EXPECT_EQ(global.errors_opened, 1);
  fflush(global.errors);
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "Warning: --test-event is ignored unless a debug build!\n");
  EXPECT_EQ(parse({"--stderr", (scratch() / "missing" / "x").string()}), ARG_OK);
  EXPECT_EQ(global.errors_opened, 1);  // the old stream stays
  EXPECT_EQ(parse({"--stderr", "-"}), ARG_OK);
  EXPECT_EQ(global.errors, stdout);
  EXPECT_EQ(global.errors_opened, 0);  // the file is closed, stdout never will be
}

TEST_F(Options, WriteOutFromFile) {
  const std::string file = write_file("fmt", "%{http_code}\n");
  EXPECT_EQ(option("-w", ("@" + file).c_str()), ARG_OK);
  EXPECT_EQ(s().write_out, "%{http_code}");
  const std::string missing = (scratch() / "nope").string();
  EXPECT_EQ(option("-w", ("@" + missing).c_str()), ARG_OK);
  EXPECT_FALSE(s().write_out);
  EXPECT_EQ(messages(), "Warning: Failed to read " + missing);
}

TEST_F(Options, RemoteNamesAndUploads) {
  EXPECT_EQ(parse({"--remote-name-all", "u1", "u2", "--no-remote-name", "-O", "-T", "", "-T", "f"}),
            ARG_OK);
  const Getout* first = s().url_entries.get();
  const Getout* second = first->next.get();
  EXPECT_EQ(first->flags & ENTRY_USE_REMOTE_NAME, 0);
  EXPECT_NE(first->flags & ENTRY_HAS_OUTFILE, 0);
  EXPECT_NE(second->flags & ENTRY_USE_REMOTE_NAME, 0);
  // Uploads share the output cursor, which stands on the second entry now.
  EXPECT_NE(second->flags & ENTRY_NO_UPLOAD, 0);
  EXPECT_FALSE(second->infile);
  ASSERT_NE(second->next, nullptr);
  EXPECT_EQ(second->next->infile, "f");
  EXPECT_FALSE(second->next->url);
}

TEST_F(Options, BufferForms) {
  EXPECT_EQ(option("-N"), ARG_OK);
  EXPECT_EQ(s().no_buffer, 1);
  EXPECT_EQ(option("--buffer"), ARG_OK);
  EXPECT_EQ(s().no_buffer, 0);
  EXPECT_EQ(option("--no-buffer"), ARG_OK);
  EXPECT_EQ(s().no_buffer, 1);
}

TEST_F(Options, HeaderNameRefusedAfterInclude) {
  EXPECT_EQ(parse({"-J", "-i"}), ARG_OK);
  EXPECT_EQ(option("--no-remote-header-name"), ARG_BAD_USE);
  EXPECT_EQ(messages(), "Warning: --include and --remote-header-name cannot be combined.\n");
}

TEST_F(Options, ProtocolSets) {
  EXPECT_EQ(option("--proto", "=http,https"), ARG_OK);
  EXPECT_EQ(s().proto, 3);
  EXPECT_EQ(s().proto_given, 1);
  EXPECT_EQ(option("--proto-redir", "-http"), ARG_OK);
  EXPECT_EQ(s().proto_redir, -1042);
  EXPECT_EQ(option("--proto", "+"), ARG_BAD_USE);
}

// ---- HTTP

TEST_F(Options, DataPartsJoinByLength) {
  EXPECT_EQ(parse({"-d", "a=1", "-d", "b=2"}), ARG_OK);
  EXPECT_EQ(s().data, "a=1&b=2");
  EXPECT_EQ(s().data_size, 7);
}

TEST_F(Options, DataFiles) {
  const std::string binary = write_file("bin", std::string("\0\x01", 2));
  const std::string text = write_file("txt", "ab\ncd\n");
  EXPECT_EQ(parse({"-d", "x", "--data-binary", "@" + binary, "--data-ascii", "@" + text}), ARG_OK);
  EXPECT_EQ(s().data, std::string("x&\0\x01&abcd", 9));
  EXPECT_EQ(s().data_size, 9);
}

TEST_F(Options, DataFromMissingFileIsEmpty) {
  const std::string missing = (scratch() / "gone").string();
  EXPECT_EQ(parse({"-d", "@" + missing, "-d", "x"}), ARG_OK);
  EXPECT_EQ(s().data, "&x");
  EXPECT_EQ(s().data_size, 2);
  EXPECT_EQ(messages().rfind("Warning: Couldn't read data from file", 0), 0u);
}

TEST_F(Options, DataUrlencode) {
  struct Case {
    std::string arg;
    std::string part;
  };
  const std::string file = write_file("enc", std::string("a b\0", 4));
  const Case cases[] = {
      {"a b", "a%20b"},
      {"name=a b", "name=a%20b"},
      {"=a b", "a%20b"},
      {"n@" + file, "n=a%20b%00"},
      {"n@" + (scratch() / "gone").string(), ""},
  };
  for (const Case& c : cases) {
    s().data.reset();
    s().data_size = -1;
    EXPECT_EQ(option("--data-urlencode", c.arg.c_str()), ARG_OK) << c.arg;
    EXPECT_EQ(s().data, c.part) << c.arg;
  }
}

TEST_F(Options, RefererAndCookies) {
  EXPECT_EQ(option("-e", ";auto"), ARG_OK);
  EXPECT_EQ(s().auto_referer, 1);
  EXPECT_EQ(s().referer, "");
  EXPECT_EQ(option("-e", "http://a/;auto;x"), ARG_OK);
  EXPECT_EQ(s().referer, "http://a/");
  EXPECT_EQ(option("-e", "http://b/"), ARG_OK);
  EXPECT_EQ(s().auto_referer, 0);

  EXPECT_EQ(option("-b", "a=b"), ARG_OK);
  EXPECT_EQ(s().cookie, "a=b");
  EXPECT_EQ(option("-b", "jar.txt"), ARG_OK);
  EXPECT_EQ(s().cookie_file, "jar.txt");
  EXPECT_EQ(option("-b", "@a=b"), ARG_OK);
  EXPECT_EQ(s().cookie_file, "a=b");
}

TEST_F(Options, AuthBitsAndFeatureTests) {
  EXPECT_EQ(parse({"--anyauth", "--no-basic", "--no-anyauth"}), ARG_OK);
  EXPECT_EQ(s().auth_type, -17 & ~1L);
  set_features(0);
  EXPECT_EQ(option("--ntlm"), ARG_LIBRARY_LACKS);
  EXPECT_EQ(option("--no-ntlm"), ARG_OK);
  EXPECT_EQ(option("--compressed"), ARG_LIBRARY_LACKS);
  EXPECT_EQ(option("--no-compressed"), ARG_OK);
  EXPECT_EQ(option("--negotiate"), ARG_LIBRARY_LACKS);
  EXPECT_EQ(option("--ntlm-wb"), ARG_LIBRARY_LACKS);
  EXPECT_EQ(option("--digest"), ARG_OK);
  set_features(ZARN_VERSION_NTLM);
  EXPECT_EQ(option("--ntlm"), ARG_OK);
  EXPECT_EQ(s().auth_type & 8, 8);
}

TEST_F(Options, LibraryLacksMessage) {
  set_features(0);
  EXPECT_EQ(parse({"--ntlm"}), ARG_LIBRARY_LACKS);
  EXPECT_EQ(messages().substr(0, messages().find('\n')),
            "zarn: option --ntlm: the installed libzarn version doesn't support this");
}

TEST_F(Options, SecretsAreBlankedInTheWords) {
  EXPECT_EQ(parse({"-u", "me:pw", "-U", "px:pw", "--pass", "phrase", "-E", "c.pem:pw"}), ARG_OK);
  EXPECT_EQ(s().user, "me:pw");
  EXPECT_EQ(s().proxy_user, "px:pw");
  EXPECT_EQ(s().pass, "pw");
  EXPECT_EQ(s().cert, "c.pem");
  EXPECT_EQ(word(1), "     ");
  EXPECT_EQ(word(3), "     ");
  EXPECT_EQ(word(5), "      ");
  EXPECT_EQ(word(7), "        ");
  EXPECT_EQ(parse({"-ume:secret"}), ARG_OK);
  EXPECT_EQ(s().user, "me:secret");
  EXPECT_EQ(word(0), "-u         ");
}

// ---- connection, proxy, FTP

TEST_F(Options, LocalPort) {
  struct Case {
    const char* text;
    ArgResult result;
    int port;
    int range;
  };
  const Case cases[] = {
      {"800-810", ARG_OK, 800, 10},      {"800", ARG_OK, 800, 1},
      {"800 - 810", ARG_OK, 800, 10},    {"810-800", ARG_BAD_USE, 810, -10},
      {"", ARG_BAD_USE, 0, 0},           {"x", ARG_BAD_USE, 0, 0},
  };
  for (const Case& c : cases) {
    s().local_port = s().local_port_range = 0;
    EXPECT_EQ(option("--local-port", c.text), c.result) << c.text;
    EXPECT_EQ(s().local_port, c.port) << c.text;
    EXPECT_EQ(s().local_port_range, c.range) << c.text;
  }
  EXPECT_EQ(messages(), "Warning: bad range input\n");
}

TEST_F(Options, QuoteLists) {
  EXPECT_EQ(parse({"-Q", "-DELE x", "-Q", "+PWD", "-Q", "NOOP", "-Q", "SYST"}), ARG_OK);
  EXPECT_EQ(list_items(s().post_quote), (std::vector<std::string>{"DELE x"}));
  EXPECT_EQ(list_items(s().pre_quote), (std::vector<std::string>{"PWD"}));
  EXPECT_EQ(list_items(s().quote), (std::vector<std::string>{"NOOP", "SYST"}));
}

TEST_F(Options, ProxyAndFtpFields) {
  EXPECT_EQ(parse({"-P", "-", "--ftp-pasv", "--socks4", "a", "--socks5-hostname", "b",
                   "--proxy1.0", "p", "--keepalive", "--no-epsv", "--ftp-method", "nocwd"}),
            ARG_OK);
  EXPECT_FALSE(s().ftp_port);
  EXPECT_EQ(s().socks_version, 7);
  EXPECT_EQ(s().socks_proxy, "b");
  EXPECT_EQ(s().proxy_type, 1);
  EXPECT_EQ(s().no_keepalive, 0);
  EXPECT_EQ(s().disable_epsv, 1);
  EXPECT_EQ(s().ftp_method, 2);
  EXPECT_EQ(parse({"--no-keepalive", "-x", ""}), ARG_OK);
  EXPECT_EQ(s().no_keepalive, 1);
  EXPECT_EQ(s().proxy, "");
  EXPECT_EQ(s().proxy_type, 0);
}

TEST_F(Options, ProxyAuthTestsBothForms) {
  set_features(0);
  EXPECT_EQ(option("--no-proxy-ntlm"), ARG_LIBRARY_LACKS);
  EXPECT_EQ(option("--proxy-negotiate"), ARG_LIBRARY_LACKS);
  EXPECT_EQ(option("--proxy-basic"), ARG_OK);
}

// ---- TLS and SSH

TEST_F(Options, CertificateSplitting) {
  struct Case {
    const char* arg;
    OptString cert;
    OptString pass;  // "old" when unchanged
  };
  const Case cases[] = {
      {"c.pem:pw", "c.pem", "pw"},
      {"c\\:d.pem:pw", "c:d.pem", "pw"},
      {"a\\\\b", "a\\b", "old"},
      {"a\\xb", "a\\xb", "old"},
      {"name:", "name", "old"},
      {"tail\\", "tail\\", "old"},
      {"", std::nullopt, "old"},
      {"plain", "plain", "old"},
  };
  for (const Case& c : cases) {
    s().pass = "old";
    EXPECT_EQ(option("-E", c.arg), ARG_OK) << c.arg;
    EXPECT_EQ(s().cert, c.cert) << c.arg;
    EXPECT_EQ(s().pass, c.pass) << c.arg;
  }
}

TEST_F(Options, TlsValueChecks) {
  EXPECT_EQ(option("--hostpubmd5", std::string(31, 'a').c_str()), ARG_BAD_USE);
  EXPECT_EQ(option("--hostpubmd5", std::string(33, 'a').c_str()), ARG_BAD_USE);
  EXPECT_EQ(option("--hostpubmd5", std::string(32, 'a').c_str()), ARG_OK);
  EXPECT_EQ(option("--tlsauthtype", "srp"), ARG_OK);
  EXPECT_EQ(option("--tlsauthtype", "other"), ARG_LIBRARY_LACKS);
  EXPECT_EQ(option("--engine", "LIST"), ARG_ENGINES);
  EXPECT_EQ(s().engine, "LIST");
  EXPECT_EQ(parse({"--ftp-ssl-ccc", "--ftp-ssl-ccc-mode", "active"}), ARG_OK);
  EXPECT_EQ(s().ftp_ssl_ccc_mode, 2);
  EXPECT_EQ(option("--ftp-ssl-ccc"), ARG_OK);
  EXPECT_EQ(s().ftp_ssl_ccc_mode, 2);
}

TEST_F(Options, TlsFeatureTests) {
  set_features(0);
  EXPECT_EQ(option("--ssl"), ARG_LIBRARY_LACKS);
  s().ssl = 1;
  EXPECT_EQ(option("--no-ssl"), ARG_OK);
  EXPECT_EQ(s().ssl, 0);
  EXPECT_EQ(option("--ssl-allow-beast"), ARG_OK);
  EXPECT_EQ(s().ssl_allow_beast, 0);
  EXPECT_EQ(option("--krb", "private"), ARG_LIBRARY_LACKS);
  EXPECT_EQ(option("--no-krb", "private"), ARG_LIBRARY_LACKS);
  EXPECT_EQ(option("--tlsuser", "u"), ARG_LIBRARY_LACKS);
  set_features(ZARN_VERSION_GSSNEGOTIATE);
  EXPECT_EQ(option("--krb4", "private"), ARG_OK);
  EXPECT_EQ(s().krb, "private");
}

TEST_F(Options, VersionsAndInvertedSwitches) {
  EXPECT_EQ(parse({"--tlsv1.2", "--no-sessionid", "--alpn", "--no-npn", "-0"}), ARG_OK);
  EXPECT_EQ(s().ssl_version, 6);
  EXPECT_EQ(s().no_sessionid, 1);
  EXPECT_EQ(s().no_alpn, 0);
  EXPECT_EQ(s().no_npn, 1);
  EXPECT_EQ(s().http_version, 1);
}
