#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "codegen/easysrc.h"
#include "core/apply_settings.h"
#include "help/help.h"
#include "test_driver_fixture.h"

using namespace zarntool;
using driver_test::Records;

namespace {

// Applies the settings with recording on and returns the recorded option
// lines, which list every non-default value in the order it was set.
class ApplySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    easysrc_discard_all();
    saved_info_ = zarninfo;
    saved_protos_ = built_in_protos;
    info_.features = 0x4;  // SSL
    zarninfo = &info_;
    built_in_protos = 0x1 | 0x2 | 0x400;  // HTTP, HTTPS, FILE: no SSH rows
    records_.global.handle = handle_ = zarn_easy_init();
    records_.settings().handle = handle_;
    records_.global.libzarn = std::string("-");
    records_.global.no_progress = 1;
  }
  void TearDown() override {
    easysrc_discard_all();
    zarn_easy_cleanup(handle_);
    zarninfo = saved_info_;
    built_in_protos = saved_protos_;
  }

  std::vector<std::string> apply(const std::function<void(TransferSettings&)>& tweak) {
    TransferSettings& s = records_.settings();
    tweak(s);
    UrlTransfer t;
    outstream_reset(t.body, s);
    t.url = "http://127.0.0.1/x";
    t.error_buffer = error_buffer_;
    t.header_dump = &t.body;
    EXPECT_EQ(apply_settings(records_.global, s, t), 0);
    std::vector<std::string> out;
    for (const zarn_slist* n = easysrc_sections().code.get(); n; n = n->next) {
      std::string line = n->data;
      const std::string skip[] = {"ZARNOPT_URL,", "ZARNOPT_NOPROGRESS,", "ZARNOPT_MAXREDIRS,",
                                  "ZARNOPT_TCP_KEEPALIVE,"};
      if (std::none_of(std::begin(skip), std::end(skip),
                       [&](const std::string& s) { return line.find(s) != std::string::npos; }))
        out.push_back(line);
    }
    easysrc_discard_all();
    return out;
  }

  zarn_version_info_data info_{};
  zarn_version_info_data* saved_info_ = nullptr;
  int64_t saved_protos_ = 0;
  ZARN* handle_ = nullptr;
  char error_buffer_[ZARN_ERROR_SIZE] = {};
  Records records_;
};

std::string line(const char* option, const char* value) {
  return std::string("zarn_easy_setopt(hnd, ") + option + ", " + value + ");";
}

}  // namespace

TEST_F(ApplySettings, DefaultsRecordOnlyTheAlwaysSetValues) {
  EXPECT_EQ(apply([](TransferSettings&) {}), std::vector<std::string>{});
}

TEST_F(ApplySettings, EachSettingReachesItsOption) {
  struct Case {
    const char* what;
    std::function<void(TransferSettings&)> tweak;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"head", [](TransferSettings& s) { s.head = 1; },
       {line("ZARNOPT_NOBODY", "1L"), line("ZARNOPT_HEADER", "1L"), line("ZARNOPT_FILETIME", "1L")}},
      {"include", [](TransferSettings& s) { s.include = 1; }, {line("ZARNOPT_HEADER", "1L")}},
      {"proxy then socks",
       [](TransferSettings& s) {
         s.proxy = "http://p:1";
         s.socks_proxy = "s:2";
         s.socks_version = 5;
       },
       {line("ZARNOPT_PROXY", "\"http://p:1\""), line("ZARNOPT_PROXY", "\"s:2\""),
        line("ZARNOPT_PROXYTYPE", "(long)ZARNPROXY_SOCKS5")}},
      {"proxy auth precedence",
       [](TransferSettings& s) {
         s.proxy_basic = 1;
         s.proxy_digest = 1;
       },
       {line("ZARNOPT_PROXYAUTH", "(long)ZARNAUTH_DIGEST")}},
      {"netrc optional wins",
       [](TransferSettings& s) {
         s.netrc = 1;
         s.netrc_optional = 1;
       },
       {line("ZARNOPT_NETRC", "(long)ZARN_NETRC_OPTIONAL")}},
      {"time limits; one below a millisecond still limits",
       [](TransferSettings& s) {
         s.max_time = 2.5;
         s.connect_timeout = 0.0004;
       },
       {line("ZARNOPT_TIMEOUT_MS", "2500L"), line("ZARNOPT_CONNECTTIMEOUT_MS", "1L")}},
      {"rate limit doubles as buffer size",
       [](TransferSettings& s) { s.limit_rate_recv = s.limit_rate_send = 1000; },
       {line("ZARNOPT_BUFFERSIZE", "1000L"), line("ZARNOPT_MAX_SEND_SPEED_LARGE", "(zarn_off_t)1000"),
        line("ZARNOPT_MAX_RECV_SPEED_LARGE", "(zarn_off_t)1000")}},
      {"resume only when given",
       [](TransferSettings& s) { s.continue_at = 100; }, {}},
      {"resume", [](TransferSettings& s) {
         s.continue_at = 100;
         s.continue_at_given = 1;
       },
       {line("ZARNOPT_RESUME_FROM_LARGE", "(zarn_off_t)100")}},
      {"post redirects",
       [](TransferSettings& s) { s.post301 = s.post303 = 1; }, {line("ZARNOPT_POSTREDIR", "5L")}},
      {"ipv6", [](TransferSettings& s) { s.ip_version = 6; }, {line("ZARNOPT_IPRESOLVE", "2L")}},
      {"insecure",
       [](TransferSettings& s) { s.insecure = 1; },
       {line("ZARNOPT_SSL_VERIFYPEER", "0L"), line("ZARNOPT_SSL_VERIFYHOST", "0L")}},
      {"compressed", [](TransferSettings& s) { s.compressed = 1; },
       {line("ZARNOPT_ACCEPT_ENCODING", "\"\"")}},
      {"keep-alive timing",
       [](TransferSettings& s) { s.keepalive_time = 60; },
       {line("ZARNOPT_TCP_KEEPIDLE", "60L"), line("ZARNOPT_TCP_KEEPINTVL", "60L")}},
  };
  for (const Case& c : cases) {
    config_init(records_.settings());
    EXPECT_EQ(apply(c.tweak), c.lines) << c.what;
  }
}

// TLS upgrades concern FTP and mail engines; a library without them refuses
// the option, and the URL then fails with that result.
TEST_F(ApplySettings, SslRequiredWinsOverSslWhenTheLibraryHasAnEngineForIt) {
  ZARN* probe = zarn_easy_init();
  const ZARNcode built = zarn_easy_setopt(probe, ZARNOPT_USE_SSL, 1L);
  zarn_easy_cleanup(probe);
  if (built == ZARNE_NOT_BUILT_IN) {
    TransferSettings& s = records_.settings();
    s.ssl = s.ssl_reqd = 1;
    UrlTransfer t;
    outstream_reset(t.body, s);
    t.url = "http://127.0.0.1/x";
    t.error_buffer = error_buffer_;
    t.header_dump = &t.body;
    EXPECT_EQ(apply_settings(records_.global, s, t), ZARNE_NOT_BUILT_IN);
    easysrc_discard_all();
    return;
  }
  EXPECT_EQ(apply([](TransferSettings& s) { s.ssl = s.ssl_reqd = 1; }),
            std::vector<std::string>{line("ZARNOPT_USE_SSL", "(long)ZARNUSESSL_ALL")});
}

TEST_F(ApplySettings, KeepAliveTimingWarnsEveryTime) {
  for (int i = 0; i < 2; ++i) apply([](TransferSettings& s) { s.keepalive_time = 60; });
  std::string errors = records_.errors.text();
  size_t first = errors.find("Keep-alive functionality somewhat crippled");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(errors.find("Keep-alive functionality somewhat crippled", first + 1), std::string::npos);
}

TEST_F(ApplySettings, WithoutHttpNoHttpOptionIsSet) {
  built_in_protos = 0x400;
  EXPECT_EQ(apply([](TransferSettings& s) {
              s.location = 1;
              s.user_agent = "ua";
              s.compressed = 1;
            }),
            std::vector<std::string>{});
}
