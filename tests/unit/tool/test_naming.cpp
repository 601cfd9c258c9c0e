/*
 * Pins down how file names are taken from URLs and added to upload URLs, how the URL list is
 * emptied, and how a failed transfer is judged for retry. Most tests run a table of inputs through
 * one function and stream the input into the failure message, so a failing row can be told from
 * the rest. The tests share no state, so a row or a test can be added without regard to order.
 */
#include <gtest/gtest.h>

#include "core/naming.h"
#include "core/perform.h"

using namespace zarntool;

TEST(Naming, RemoteFileNameIsTheTextAfterTheLastSlash) {
  struct Case {
    const char* url;
    const char* name;  // null: no name
  };
  const Case cases[] = {
      {"http://h/dir/index.html", "index.html"},
      {"http://h/page.cgi?x=1", "page.cgi?x=1"},
      {"http://h/get?p=a/b", "b"},
      {"http://h/%41", "%41"},
      {"http://h/dir/", nullptr},
      {"http://h", nullptr},
      {"a/b", "b"},
      {"file:///tmp/x", "x"},
  };
  for (const Case& c : cases) {
    // Starts with a leftover value, so the null rows prove that the name is cleared and not just
    // left alone. Finding no name still returns 0.
    OptString name = std::string("stale");
    EXPECT_EQ(get_url_file_name(name, c.url), 0);
    if (c.name)
      EXPECT_EQ(name, std::string(c.name)) << c.url;
    else
      EXPECT_FALSE(name) << c.url;
  }
}

TEST(Naming, UploadNameIsAppendedOnlyWhenTheUrlNamesNoFile) {
  ZARN* handle = zarn_easy_init();
  struct Case {
    const char* url;
    const char* file;
    const char* result;
  };
  const Case cases[] = {
      {"http://h/up/", "data/report 1.txt", "http://h/up/report%201.txt"},
      {"http://h", "data/report 1.txt", "http://h/report%201.txt"},
      {"http://h/up/named", "x.txt", "http://h/up/named"},
      {"ftp://h/", "c:\\tmp\\a.txt", "ftp://h/a.txt"},
      {"ftp://h/", "plain", "ftp://h/plain"},
  };
  for (const Case& c : cases) {
    std::string url = c.url;
    ASSERT_TRUE(add_file_name_to_url(handle, url, c.file));
    EXPECT_EQ(url, c.result) << c.url << " + " << c.file;
  }
  zarn_easy_cleanup(handle);
}

TEST(Naming, StandardInputAndExpectedOutput) {
  EXPECT_EQ(stdin_upload("-"), 1);
  EXPECT_EQ(stdin_upload("."), 1);
  // The whole text must match, so a leading dot is not enough.
  EXPECT_EQ(stdin_upload("./file"), 0);
  EXPECT_EQ(stdin_upload(""), 0);

  // Without an upload file even FTP expects output. With one, only the HTTP and HTTPS rows do,
  // whatever the case of the scheme.
  EXPECT_EQ(output_expected("ftp://h/", std::nullopt), 1);
  EXPECT_EQ(output_expected("ftp://h/", std::string("f")), 0);
  EXPECT_EQ(output_expected("scp://h/", std::string("f")), 0);
  EXPECT_EQ(output_expected("HTTP://h/", std::string("f")), 1);
  EXPECT_EQ(output_expected("hTTpS://h/", std::string("f")), 1);
}

TEST(Naming, CleanGetoutReleasesEveryEntry) {
  TransferSettings settings;
  for (int i = 0; i < 3; ++i) place_url(settings, "u" + std::to_string(i));
  clean_getout(settings);
  // Both ends of the list must be reset, so that the next entry becomes the head.
  EXPECT_EQ(settings.url_entries, nullptr);
  EXPECT_EQ(settings.url_entries_last, nullptr);
  Getout* fresh = new_getout(settings);  // the list starts afresh
  EXPECT_EQ(fresh, settings.url_entries.get());
}

TEST(Retry, ClassifiesTransientResults) {
  struct Case {
    int result;
    bool fail;
    const char* url;
    long code;
    int reason;
  };
  // Code 503 gives reason 2 for an HTTP URL but 0 for FTP or no URL. Result 22 with a 504 counts
  // as reason 2 when the fail flag is set.
  const Case cases[] = {
      {28, false, nullptr, 0, 1},          {6, false, nullptr, 0, 1},
      {5, false, nullptr, 0, 1},           {12, false, nullptr, 0, 1},
      {0, false, "http://h/", 503, 2},     {0, false, "HTTPS://h/", 500, 2},
      {22, true, "http://h/", 504, 2},     {22, true, "http://h/", 404, 0},
      {0, false, "http://h/", 404, 0},     {0, false, "ftp://h/", 503, 0},
      {0, false, nullptr, 503, 0},         {22, false, nullptr, 450, 3},
      {19, false, nullptr, 421, 3},        {7, false, nullptr, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(retry_reason(c.result, c.fail, c.url, c.code), c.reason)
        << c.result << " " << (c.url ? c.url : "-") << " " << c.code;
}

TEST(Retry, DelayDoublesUpToTenMinutesUnlessFixed) {
  long delay = 1000;
  // Nine doublings take 1000 to 512000. The next would give 1024000 and is cut to 600000.
  for (int retry = 1; retry < 10; ++retry) delay = next_retry_delay(delay, 0);
  EXPECT_EQ(delay, 512000);  // the tenth retry
  delay = next_retry_delay(delay, 0);
  EXPECT_EQ(delay, 600000);
  EXPECT_EQ(next_retry_delay(delay, 0), 600000);
  // A nonzero second argument switches doubling off, so 5000 stays 5000.
  EXPECT_EQ(next_retry_delay(5000, 5), 5000);
}

TEST(Retry, FatalResults) {
  for (int code = 0; code < 100; ++code) {
    bool fatal = code == 2 || code == 27 || code == 41 || code == 43 || code == 48;
    EXPECT_EQ(result_is_fatal(code), fatal ? 1 : 0) << code;
  }
}
