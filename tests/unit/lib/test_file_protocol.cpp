#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <zarn/zarn.h>

namespace {

namespace fs = std::filesystem;

// Returning the full byte count accepts the data; a different count makes the transfer fail, as
// refuse_half shows.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Accepts half of what it is offered, so a 100-byte block reports 50 and the transfer ends with a
// write error.
size_t refuse_half(char*, size_t size, size_t count, void*) { return size * count / 2; }

struct Source {
  std::string data;
  size_t at = 0;
};

// Hands out the next part of the source and moves `at` forward. Once the data is used up n is 0,
// which tells the library that the upload is complete. `at` must not pass the data size, or the
// unsigned subtraction would wrap.
size_t read_source(char* buffer, size_t size, size_t count, void* user) {
  auto* s = static_cast<Source*>(user);
  size_t n = std::min(size * count, s->data.size() - s->at);
  s->data.copy(buffer, n, s->at);
  s->at += n;
  return n;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FileProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/zarn-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // Byte i is the digit i % 10, so 100 bytes repeat "0123456789" ten times.
    for (int i = 0; i < 100; ++i) content += static_cast<char>('0' + i % 10);
    file = dir / "data.bin";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a transfer opens it.
    std::ofstream(file, std::ios::binary) << content;
    h = zarn_easy_init();
    zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, collect);
    zarn_easy_setopt(h, ZARNOPT_WRITEDATA, &body);
    zarn_easy_setopt(h, ZARNOPT_ERRORBUFFER, error);
  }
  void TearDown() override {
    zarn_easy_cleanup(h);
    fs::remove_all(dir);
  }
  // Clears the body so that each result stands alone. Other options, and strings filled by other
  // callbacks such as the headers, carry over from the previous call.
  ZARNcode fetch(const std::string& url) {
    body.clear();
    zarn_easy_setopt(h, ZARNOPT_URL, url.c_str());
    return zarn_easy_perform(h);
  }
  std::string url() const { return "file://" + file.string(); }

  fs::path dir;
  fs::path file;
  std::string content;
  std::string body;
  char error[ZARN_ERROR_SIZE] = {};
  ZARN* h = nullptr;
};

TEST_F(FileProtocol, DownloadsWholeFileAndRecordsInfo) {
  ASSERT_EQ(fetch(url()), ZARNE_OK) << error;
  EXPECT_EQ(body, content);
  double size = 0;
  double length = 0;
  long code = -1;
  char* effective = nullptr;
  zarn_easy_getinfo(h, ZARNINFO_SIZE_DOWNLOAD, &size);
  zarn_easy_getinfo(h, ZARNINFO_CONTENT_LENGTH_DOWNLOAD, &length);
  zarn_easy_getinfo(h, ZARNINFO_RESPONSE_CODE, &code);
  zarn_easy_getinfo(h, ZARNINFO_EFFECTIVE_URL, &effective);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(length, 100);
  // A file transfer has no server status, so the code changes from the initial -1 to 0.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::string(effective), url());

  ASSERT_EQ(fetch("file://localhost" + file.string()), ZARNE_OK) << error;
  EXPECT_EQ(body, content);
}

TEST_F(FileProtocol, DecodesPercentEscapesInThePath) {
  fs::path spaced = dir / "a b.txt";
  std::ofstream(spaced) << "spaced";
  ASSERT_EQ(fetch("file://" + dir.string() + "/a%20b.txt"), ZARNE_OK) << error;
  EXPECT_EQ(body, "spaced");
  // A decoded NUL would cut the path short when it is handed to the system as a C string, so the
  // URL is refused.
  EXPECT_EQ(fetch("file://" + dir.string() + "/a%00b"), ZARNE_URL_MALFORMAT);
}

TEST_F(FileProtocol, RangesAndResume) {
  struct Case {
    const char* range;
    zarn_off_t resume;
    ZARNcode expected;
    std::string body;
  };
  // The content is 100 bytes, offsets 0 to 99. "-5" means the last five bytes, from 95; "-500"
  // asks for more than exists and gives the whole file; "95-500" is clipped at the end. Of the
  // list "10-12,20-30" just the first range is delivered, 3 bytes. A range starting at 100 is an
  // error, yet resuming at 100 succeeds with nothing left to send, and 101 lies past the end.
  const Case cases[] = {
      {"0-9", 0, ZARNE_OK, content.substr(0, 10)},
      {"90-", 0, ZARNE_OK, content.substr(90)},
      {"-5", 0, ZARNE_OK, content.substr(95)},
      {"-500", 0, ZARNE_OK, content},
      {"95-500", 0, ZARNE_OK, content.substr(95)},
      {"10-12,20-30", 0, ZARNE_OK, content.substr(10, 3)},
      {"12-10", 0, ZARNE_RANGE_ERROR, ""},
      {"100-", 0, ZARNE_RANGE_ERROR, ""},
      {"abc", 0, ZARNE_RANGE_ERROR, ""},
      {nullptr, 95, ZARNE_OK, content.substr(95)},
      {nullptr, 100, ZARNE_OK, ""},
      {nullptr, 101, ZARNE_BAD_DOWNLOAD_RESUME, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "resume");
    // Both options are set in every round, because a null range or a zero resume offset must clear
    // what the previous case left on the handle.
    zarn_easy_setopt(h, ZARNOPT_RANGE, c.range);
    zarn_easy_setopt(h, ZARNOPT_RESUME_FROM_LARGE, c.resume);
    EXPECT_EQ(fetch(url()), c.expected) << error;
    EXPECT_EQ(body, c.body);
  }
}

TEST_F(FileProtocol, OpenFailuresNameTheReason) {
  EXPECT_EQ(fetch("file://" + dir.string() + "/missing"), ZARNE_FILE_COULDNT_READ_FILE);
  EXPECT_EQ(std::string(error),
            "Couldn't open file " + dir.string() + "/missing: No such file or directory");
  EXPECT_EQ(fetch("file://" + dir.string()), ZARNE_FILE_COULDNT_READ_FILE);
  EXPECT_NE(std::string(error).find("Is a directory"), std::string::npos) << error;
  // Root can read a file whatever its mode bits say, so the permission case would not fail when
  // run as root.
  if (geteuid() != 0) {
    chmod(file.c_str(), 0);
    EXPECT_EQ(fetch(url()), ZARNE_FILE_COULDNT_READ_FILE);
    EXPECT_NE(std::string(error).find("Permission denied"), std::string::npos) << error;
  }
  // A host other than the empty one or localhost is refused even though the path names an existing
  // file, and the message has to name that host.
  EXPECT_EQ(fetch("file://elsewhere" + file.string()), ZARNE_URL_MALFORMAT);
  EXPECT_NE(std::string(error).find("elsewhere"), std::string::npos) << error;
}

TEST_F(FileProtocol, HeadOnlyGivesHeaderLinesAndFileTime) {
  // Access and modification time are both set, which makes the Last-Modified line and the reported
  // file time predictable.
  struct utimbuf times = {1000000000, 1000000000};  // 2001-09-09 01:46:40 UTC
  utime(file.c_str(), &times);
  std::string headers;
  zarn_easy_setopt(h, ZARNOPT_NOBODY, 1L);
  zarn_easy_setopt(h, ZARNOPT_FILETIME, 1L);
  zarn_easy_setopt(h, ZARNOPT_HEADERFUNCTION, collect);
  zarn_easy_setopt(h, ZARNOPT_HEADERDATA, &headers);
  ASSERT_EQ(fetch(url()), ZARNE_OK) << error;
  EXPECT_EQ(body, "");
  EXPECT_EQ(headers,
            "Content-Length: 100\r\nAccept-ranges: bytes\r\n"
            "Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n");
  long filetime = 0;
  zarn_easy_getinfo(h, ZARNINFO_FILETIME, &filetime);
  EXPECT_EQ(filetime, 1000000000);

  // With ZARNOPT_HEADER the lines land in the body stream as well.
  headers.clear();
  // The header callback is still set, so the same lines reach both strings. NOBODY is still on
  // too, so the body holds nothing but those lines.
  zarn_easy_setopt(h, ZARNOPT_HEADER, 1L);
  ASSERT_EQ(fetch(url()), ZARNE_OK) << error;
  EXPECT_EQ(body, headers);
}

TEST_F(FileProtocol, TimeConditionUnmetDeliversNothing) {
  struct utimbuf times = {1000000000, 1000000000};
  utime(file.c_str(), &times);
  zarn_easy_setopt(h, ZARNOPT_TIMECONDITION, static_cast<long>(ZARN_TIMECOND_IFMODSINCE));
  // The file is dated one second before this value, so it has not been modified since. The
  // transfer still returns OK; the unmet flag is what tells this apart from an empty file.
  zarn_easy_setopt(h, ZARNOPT_TIMEVALUE, 1000000001L);
  ASSERT_EQ(fetch(url()), ZARNE_OK);
  long unmet = 0;
  zarn_easy_getinfo(h, ZARNINFO_CONDITION_UNMET, &unmet);
  EXPECT_EQ(unmet, 1);
  EXPECT_EQ(body, "");

  // The same two times now satisfy the opposite condition, so the flag must return to 0 and the
  // content must arrive.
  zarn_easy_setopt(h, ZARNOPT_TIMECONDITION, static_cast<long>(ZARN_TIMECOND_IFUNMODSINCE));
  ASSERT_EQ(fetch(url()), ZARNE_OK);
  zarn_easy_getinfo(h, ZARNINFO_CONDITION_UNMET, &unmet);
  EXPECT_EQ(unmet, 0);
  EXPECT_EQ(body, content);
}

TEST_F(FileProtocol, LimitsAndCallbackFailures) {
  // One byte below the file's size, and the empty body shows that the refusal comes before data is
  // delivered.
  zarn_easy_setopt(h, ZARNOPT_MAXFILESIZE_LARGE, zarn_off_t{99});
  EXPECT_EQ(fetch(url()), ZARNE_FILESIZE_EXCEEDED);
  EXPECT_EQ(body, "");
  EXPECT_STREQ(error, "Maximum file size exceeded");
  // Zero lifts the limit again; otherwise the next fetch would stop at the size check and never
  // reach the write callback.
  zarn_easy_setopt(h, ZARNOPT_MAXFILESIZE_LARGE, zarn_off_t{0});

  zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, refuse_half);
  EXPECT_EQ(fetch(url()), ZARNE_WRITE_ERROR);
  // The first number is what refuse_half returned, the second what it was offered, so the whole
  // file came in one block.
  EXPECT_STREQ(error, "Failed writing body (50 != 100)");
  zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, collect);

  // The progress callback is not called until NOPROGRESS is switched off. Its nonzero return value
  // then aborts the transfer.
  zarn_easy_setopt(h, ZARNOPT_NOPROGRESS, 0L);
  zarn_easy_setopt(h, ZARNOPT_XFERINFOFUNCTION,
                   +[](void*, zarn_off_t, zarn_off_t, zarn_off_t, zarn_off_t) { return 1; });
  EXPECT_EQ(fetch(url()), ZARNE_ABORTED_BY_CALLBACK);
  EXPECT_STREQ(error, "Callback aborted");
}

TEST_F(FileProtocol, DeadlinesStopASlowTransfer) {
  std::ofstream(file, std::ios::binary) << std::string(200000, 'x');
  // At 20000 bytes per second the 200000 bytes need about ten seconds, well past the 300 ms
  // deadline.
  zarn_easy_setopt(h, ZARNOPT_MAX_RECV_SPEED_LARGE, zarn_off_t{20000});
  zarn_easy_setopt(h, ZARNOPT_TIMEOUT_MS, 300L);
  EXPECT_EQ(fetch(url()), ZARNE_OPERATION_TIMEDOUT);
  // rfind with position 0 tests for a prefix; the rest of the message holds the measured time,
  // which varies.
  EXPECT_EQ(std::string(error).rfind("Operation timed out after ", 0), 0u) << error;
  EXPECT_LT(body.size(), 200000u);

  // Zero removes the deadline, leaving the low-speed rule to end the second transfer. The 20000
  // speed cap still applies and is far below the required 1000000, so one second of slowness is
  // enough.
  zarn_easy_setopt(h, ZARNOPT_TIMEOUT_MS, 0L);
  zarn_easy_setopt(h, ZARNOPT_LOW_SPEED_LIMIT, 1000000L);
  zarn_easy_setopt(h, ZARNOPT_LOW_SPEED_TIME, 1L);
  EXPECT_EQ(fetch(url()), ZARNE_OPERATION_TIMEDOUT);
  EXPECT_STREQ(error,
               "Operation too slow. Less than 1000000 bytes/sec transferred the last 1 seconds");
}

TEST_F(FileProtocol, PausedWriterGetsTheSameDataAgain) {
  struct State {
    ZARN* handle;
    std::string got;
    bool paused_once = false;
  } state{h, {}, false};
  // The unary plus turns the captureless lambda into a plain function pointer, the form a C
  // callback needs. The state therefore travels through the user pointer.
  auto writer = +[](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* s = static_cast<State*>(user);
    if (!s->paused_once) {
      s->paused_once = true;
      // This return value pauses the transfer without consuming the block. The bytes are not
      // stored here, so the final comparison would fail if the library did not offer them again.
      return ZARN_WRITEFUNC_PAUSE;
    }
    s->got.append(data, size * count);
    return size * count;
  };
  auto resumer = +[](void* user, zarn_off_t, zarn_off_t, zarn_off_t, zarn_off_t) {
    // The progress callback keeps running while the writer is paused, which gives the test a place
    // to resume from inside zarn_easy_perform. Without this call the transfer would stay paused.
    zarn_easy_pause(static_cast<State*>(user)->handle, ZARNPAUSE_CONT);
    return 0;
  };
  zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, writer);
  zarn_easy_setopt(h, ZARNOPT_WRITEDATA, &state);
  zarn_easy_setopt(h, ZARNOPT_NOPROGRESS, 0L);
  zarn_easy_setopt(h, ZARNOPT_XFERINFOFUNCTION, resumer);
  zarn_easy_setopt(h, ZARNOPT_XFERINFODATA, &state);
  ASSERT_EQ(fetch(url()), ZARNE_OK) << error;
  EXPECT_EQ(state.got, content);
}

TEST_F(FileProtocol, UploadCreatesAppendsAndResumes) {
  fs::path target = dir / "up.txt";
  std::string target_url = "file://" + target.string();
  // The source is assigned anew before each upload that reads it, which also sets `at` back to 0;
  // a used-up source would send nothing.
  Source source{"hello world", 0};
  zarn_easy_setopt(h, ZARNOPT_UPLOAD, 1L);
  zarn_easy_setopt(h, ZARNOPT_READFUNCTION, read_source);
  zarn_easy_setopt(h, ZARNOPT_READDATA, &source);
  ASSERT_EQ(fetch(target_url), ZARNE_OK) << error;
  EXPECT_EQ(slurp(target), "hello world");
  double sent = 0;
  zarn_easy_getinfo(h, ZARNINFO_SIZE_UPLOAD, &sent);
  EXPECT_EQ(sent, 11);

  source = {"short", 0};  // replaces, never leaves a stale tail
  ASSERT_EQ(fetch(target_url), ZARNE_OK) << error;
  EXPECT_EQ(slurp(target), "short");

  source = {"+more", 0};
  zarn_easy_setopt(h, ZARNOPT_APPEND, 1L);
  ASSERT_EQ(fetch(target_url), ZARNE_OK) << error;
  EXPECT_EQ(slurp(target), "short+more");
  zarn_easy_setopt(h, ZARNOPT_APPEND, 0L);

  // Resuming at the end sends only what the target lacks.
  source = {"short+more and the rest", 0};
  // An offset of -1 takes the start from the target's size. The target holds the 10 bytes
  // "short+more", so the source's first 10 bytes are skipped and " and the rest" is added.
  zarn_easy_setopt(h, ZARNOPT_RESUME_FROM_LARGE, zarn_off_t{-1});
  ASSERT_EQ(fetch(target_url), ZARNE_OK) << error;
  EXPECT_EQ(slurp(target), "short+more and the rest");

  // An offset inside the target replaces what follows it; one beyond its end
  // is refused rather than leaving a gap.
  source = {"short+MORE", 0};
  // Keeps the first 6 bytes, "short+", and writes "MORE" from offset 6. The old tail after that
  // has to go, or the target would still end in " and the rest".
  zarn_easy_setopt(h, ZARNOPT_RESUME_FROM_LARGE, zarn_off_t{6});
  ASSERT_EQ(fetch(target_url), ZARNE_OK) << error;
  EXPECT_EQ(slurp(target), "short+MORE");
  source = {"short+MORE", 0};
  // The target is 10 bytes long, so offset 50 would leave 40 undefined bytes. The check below
  // shows that the refusal leaves the file unchanged.
  zarn_easy_setopt(h, ZARNOPT_RESUME_FROM_LARGE, zarn_off_t{50});
  EXPECT_EQ(fetch(target_url), ZARNE_BAD_DOWNLOAD_RESUME);
  EXPECT_EQ(slurp(target), "short+MORE");

  // Drops the offset, so that the failure below comes from the missing directories and not from
  // the resume check.
  zarn_easy_setopt(h, ZARNOPT_RESUME_FROM_LARGE, zarn_off_t{0});
  EXPECT_EQ(fetch("file://" + dir.string() + "/no/such/dir/x"), ZARNE_WRITE_ERROR);
}

TEST_F(FileProtocol, PipelineRefusals) {
  // The cast gives the null argument a definite pointer type. Setting it clears the URL.
  zarn_easy_setopt(h, ZARNOPT_URL, static_cast<char*>(nullptr));
  EXPECT_EQ(zarn_easy_perform(h), ZARNE_URL_MALFORMAT);
  EXPECT_STREQ(error, "No URL set");

  EXPECT_EQ(fetch("nosuch://host/"), ZARNE_UNSUPPORTED_PROTOCOL);
  EXPECT_STREQ(error, "Protocol \"nosuch\" not supported or disabled in libzarn");

  // The file scheme is known but not in the allowed set, and this gives the same error code as an
  // unknown scheme. Allowing the full set again makes the same URL work.
  zarn_easy_setopt(h, ZARNOPT_PROTOCOLS, static_cast<long>(ZARNPROTO_HTTP));
  EXPECT_EQ(fetch(url()), ZARNE_UNSUPPORTED_PROTOCOL);
  zarn_easy_setopt(h, ZARNOPT_PROTOCOLS, static_cast<long>(ZARNPROTO_ALL));
  EXPECT_EQ(fetch(url()), ZARNE_OK);
  // A successful transfer must also clear the text left in the buffer by the failure before it.
  EXPECT_STREQ(error, "");
}

}  // namespace
