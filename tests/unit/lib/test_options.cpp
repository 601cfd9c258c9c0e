/*
 * Checks what an easy handle stores, refuses and reports, without running a transfer. The option
 * tests set values through the public call and then read the handle's internal options, so they
 * see the stored result as well as the return code. Each test that needs a handle creates its own,
 * so no setting carries over from one test to another. The last test covers the version data and
 * needs no handle.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "easy/easy.h"

namespace {

// Owns one easy handle for the length of a test. The destructor also runs when a failed ASSERT
// returns early, and opts() reads the internal struct directly, which needs the private easy.h.
struct Handle {
  ZARN* h = zarn_easy_init();
  ~Handle() { zarn_easy_cleanup(h); }
  const zarn::Options& opts() const { return h->options; }
};

TEST(SetOption, UnknownNumbersAreRefused) {
  Handle handle;
  // One unknown number for each kind of value passed here: a long, a text and a zarn_off_t.
  EXPECT_EQ(zarn_easy_setopt(handle.h, static_cast<ZARNoption>(9999), 1L), ZARNE_UNKNOWN_OPTION);
  EXPECT_EQ(zarn_easy_setopt(handle.h, static_cast<ZARNoption>(10999), "x"), ZARNE_UNKNOWN_OPTION);
  EXPECT_EQ(zarn_easy_setopt(handle.h, static_cast<ZARNoption>(30999), zarn_off_t{1}),
            ZARNE_UNKNOWN_OPTION);
  EXPECT_EQ(zarn_easy_setopt(nullptr, ZARNOPT_VERBOSE, 1L), ZARNE_BAD_FUNCTION_ARGUMENT);
}

TEST(SetOption, OutOfRangeValuesAreRefusedAndNotStored) {
  Handle handle;
  const std::pair<ZARNoption, long> bad[] = {
      {ZARNOPT_PROXYTYPE, 3},          {ZARNOPT_SSLVERSION, 99},
      {ZARNOPT_TIMECONDITION, 4},      {ZARNOPT_HTTP_VERSION, -1},
      {ZARNOPT_TIMEOUT, -1},           {ZARNOPT_CONNECTTIMEOUT_MS, -5},
      {ZARNOPT_PORT, 70000},           {ZARNOPT_MAXREDIRS, -2},
      {ZARNOPT_USE_SSL, 4},            {ZARNOPT_IPRESOLVE, 3},
      {ZARNOPT_NETRC, 3},              {ZARNOPT_LOW_SPEED_TIME, -1},
  };
  for (const auto& [option, value] : bad) {
    EXPECT_EQ(zarn_easy_setopt(handle.h, option, value), ZARNE_BAD_FUNCTION_ARGUMENT)
        << "option " << option;
  }
  // Kept out of the table because this option takes a zarn_off_t, while the table passes longs.
  // The next test shows that -1 is accepted, so -2 is the first refused value.
  EXPECT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_RESUME_FROM_LARGE, zarn_off_t{-2}),
            ZARNE_BAD_FUNCTION_ARGUMENT);
  // A sample of the fields still holds its defaults, so the refused values 3, -2 and -2 left no
  // trace.
  EXPECT_EQ(handle.opts().proxytype, ZARNPROXY_HTTP);
  EXPECT_EQ(handle.opts().maxredirs, -1);
  EXPECT_EQ(handle.opts().resume_from, 0);
}

TEST(SetOption, ConvertsSecondsAndStoresValues) {
  Handle handle;
  EXPECT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_TIMEOUT, 3L), ZARNE_OK);
  EXPECT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_CONNECTTIMEOUT, 2L), ZARNE_OK);
  EXPECT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_PROXYAUTH, static_cast<long>(ZARNAUTH_ANY)),
            ZARNE_OK);
  EXPECT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_RESUME_FROM_LARGE, zarn_off_t{-1}), ZARNE_OK);
  EXPECT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_SSL_VERIFYHOST, 1L), ZARNE_OK);
  EXPECT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_CAPATH, "/k"), ZARNE_OK);
  // Both timeouts are given in seconds but kept in milliseconds, so 3 becomes 3000 and 2 becomes
  // 2000.
  EXPECT_EQ(handle.opts().timeout_ms, 3000);
  EXPECT_EQ(handle.opts().connecttimeout_ms, 2000);
  EXPECT_EQ(handle.opts().proxyauth, ZARNAUTH_ANY);
  EXPECT_EQ(handle.opts().resume_from, -1);
  // The value 1 is accepted but stored as 2, so reading the field does not give back what was set.
  EXPECT_EQ(handle.opts().ssl_verifyhost, 2);
  EXPECT_EQ(handle.opts().capath, "/k");
}

TEST(SetOption, TextAndListsAreCopied) {
  Handle handle;
  char url[] = "http://example.com/";
  ASSERT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_URL, url), ZARNE_OK);
  // Overwrites everything but the terminator. If the option had kept the pointer, the stored URL
  // would now read as a run of x.
  std::memset(url, 'x', sizeof url - 1);
  EXPECT_EQ(handle.opts().url, "http://example.com/");
  ASSERT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_URL, static_cast<char*>(nullptr)), ZARNE_OK);
  // Null unsets the option, leaving no value at all rather than an empty string.
  EXPECT_FALSE(handle.opts().url.has_value());

  zarn_slist* list = zarn_slist_append(nullptr, "A: 1");
  list = zarn_slist_append(list, "B: 2");
  ASSERT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_HTTPHEADER, list), ZARNE_OK);
  // Freed before the checks, so they hold only if the handle made its own copy of the entries.
  zarn_slist_free_all(list);
  ASSERT_EQ(handle.opts().httpheader.size(), 2u);
  EXPECT_EQ(handle.opts().httpheader[1], "B: 2");
  ASSERT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_HTTPHEADER, static_cast<zarn_slist*>(nullptr)),
            ZARNE_OK);
  EXPECT_TRUE(handle.opts().httpheader.empty());
}

TEST(SetOption, PostFieldsStayBinarySafeWhenTheSizeComesLater) {
  Handle handle;
  // The zero byte at index 1 would end a text copy after "a", and the array has no terminator of
  // its own. Only an explicit size can bring in all four bytes.
  const char body[] = {'a', '\0', 'b', 'c'};
  ASSERT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_POSTFIELDS, body), ZARNE_OK);
  ASSERT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_POSTFIELDSIZE_LARGE, zarn_off_t{4}), ZARNE_OK);
  EXPECT_EQ(handle.opts().postfields, std::string(body, 4));
  // Supplying the fields is enough to switch the handle to POST; no separate option was set.
  EXPECT_TRUE(handle.opts().post);

  // A size given first applies to the copy made at once.
  ASSERT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_POSTFIELDSIZE, 2L), ZARNE_OK);
  ASSERT_EQ(zarn_easy_setopt(handle.h, ZARNOPT_COPYPOSTFIELDS, body), ZARNE_OK);
  // With the size already 2, the copy holds "a" and the zero byte, and the last two bytes are left
  // out.
  EXPECT_EQ(handle.opts().postfields, std::string(body, 2));
}

TEST(GetInfo, ItemsAndRefusals) {
  Handle handle;
  long number = -1;
  double real = -1;
  // Starts as a non-null dummy, so the null checks below pass only if getinfo really wrote null.
  // It must not be dereferenced.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(zarn_easy_getinfo(handle.h, static_cast<ZARNINFO>(ZARNINFO_LONG + 99), &number),
            ZARNE_UNKNOWN_OPTION);
  EXPECT_EQ(zarn_easy_getinfo(handle.h, static_cast<ZARNINFO>(0x900001), &number),
            ZARNE_UNKNOWN_OPTION);
  EXPECT_EQ(zarn_easy_getinfo(handle.h, ZARNINFO_RESPONSE_CODE, &number), ZARNE_OK);
  // No transfer has run, so there is no response code and 0 is reported.
  EXPECT_EQ(number, 0);
  EXPECT_EQ(zarn_easy_getinfo(handle.h, ZARNINFO_CONTENT_LENGTH_DOWNLOAD, &real), ZARNE_OK);
  EXPECT_EQ(real, -1);
  EXPECT_EQ(zarn_easy_getinfo(handle.h, ZARNINFO_CONTENT_TYPE, &text), ZARNE_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(zarn_easy_getinfo(handle.h, ZARNINFO_REDIRECT_URL, &text), ZARNE_OK);
  EXPECT_EQ(text, nullptr);
  int tag = 0;
  zarn_easy_setopt(handle.h, ZARNOPT_PRIVATE, &tag);
  EXPECT_EQ(zarn_easy_getinfo(handle.h, ZARNINFO_PRIVATE, &text), ZARNE_OK);
  // The private pointer comes back through a char* but is no text, so only its address is
  // compared.
  EXPECT_EQ(static_cast<void*>(text), &tag);
}

TEST(Version, DescribesOnlyWhatIsBuiltIn) {
  zarn_version_info_data* info = zarn_version_info(ZARN_VERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->version, LIBZARN_VERSION);
  bool has_file = false;
  // The protocol array ends with a null pointer, which stops the loop.
  for (const char* const* p = info->protocols; *p; ++p) has_file |= std::strcmp(*p, "file") == 0;
  EXPECT_TRUE(has_file);
  EXPECT_TRUE(info->features & ZARN_VERSION_LARGEFILE);
  std::string banner = zarn_version();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // banner has this prefix. The nghttp2 part may stand anywhere.
  EXPECT_EQ(banner.rfind("libzarn/1.0.0 OpenSSL/", 0), 0u) << banner;
  EXPECT_NE(banner.find(" nghttp2/"), std::string::npos);
}

}  // namespace
