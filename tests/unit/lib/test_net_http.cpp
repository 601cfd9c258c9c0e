// The HTTP/1.1 engine and the connection layer through the public API,
// against Debian's nginx and the project's scripted server on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "test_net_servers.h"

namespace zarn_test {
namespace {

namespace fs = std::filesystem;

std::string json_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // Six characters and the terminator fit: %04x gives four digits for a byte, never more.
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Scripted replies: path -> steps, each step {"send": ...}, {"sleep": s},
// {"drip": ..., "pause": s}, {"close": true} or {"reset": true}.
std::map<std::string, std::string> scripts() {
  // Each value is a comma-separated list of steps without its brackets; SetUpTestSuite adds those
  // when it writes the JSON file.
  std::map<std::string, std::string> s;
  auto send = [](const std::string& bytes) { return "{\"send\": \"" + json_escape(bytes) + "\"}"; };
  const std::string close = "{\"close\": true}";
  // The chunk size 6 counts " world" with its leading space; ";ext=1" is a chunk extension and not
  // part of the data. A trailer field follows the zero chunk.
  s["/chunked"] = send(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: yes\r\n\r\n");
  // Announces 100 bytes and sends 5, which is where the "95 bytes remaining" in the error check
  // comes from.
  s["/partial"] = send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort") + "," + close;
  // The chunk announces 5 bytes, but the connection closes after 3.
  s["/partial-chunked"] =
      send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel") + "," + close;
  s["/not-http"] = send("SSH-2.0-Something\r\n\r\n") + "," + close;
  s["/bad-chunk"] = send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n");
  s["/bad-length"] = send("HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\nhello");
  s["/lf-only"] = send("HTTP/1.1 200 OK\nContent-Length: 2\nX-A: b\n\nok");
  // There is neither a length nor chunking, so only the close marks the end of the body.
  s["/http10"] = send("HTTP/1.0 200 OK\r\n\r\nuntil the end") + "," + close;
  s["/informational"] =
      send("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // The pause gives the six body bytes time to arrive before the connection is reset, so that the
  // failure falls in the middle of the body.
  s["/reset-mid-body"] = send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabcdef") +
                         ",{\"sleep\": 0.2},{\"reset\": true}";
  s["/closes-idle"] = send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") + "," + close;
  s["/ignores-range"] = send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  // Claims bytes 0-9 whatever was asked, which is the wrong part for a resume from offset 4.
  s["/wrong-range"] =
      send("HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 10\r\n\r\n"
           "0123456789");
  s["/complete"] = send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */4\r\n"
                        "Content-Length: 0\r\n\r\n");
  s["/bad-gzip"] = send(
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\nnot gzip!!");
  s["/slow-head"] = "{\"sleep\": 3}," + send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  s["/created"] = send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  // 400 fields of more than 400 bytes each make a head of about 166,000 bytes, enough to pass the
  // engine's limit on header size.
  std::string flood = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 400; ++i) flood += "X-Filler-" + std::to_string(i) + ": " + std::string(400, 'a') + "\r\n";
  s["/header-flood"] = send(flood + "Content-Length: 0\r\n\r\n");
  return s;
}

// The doubled backslashes leave \r\n as JSON escapes in the file, which the server turns into line
// ends when it reads the script.
std::string ok_reply() { return "{\"send\": \"HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok\"}"; }

// Holds what all tests of the suite share: a document root, an nginx serving it and a scripted
// server. Starting these once per suite is why they sit behind static pointers. Tests compare
// against index.txt and text.txt, so these two must stay unchanged; a test that needs other files
// adds them under names of its own.
class HttpEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zarn_global_init(ZARN_GLOBAL_ALL);
    // The process id keeps test processes running at the same time out of each other's directory.
    root_ = new fs::path(fs::temp_directory_path() / ("zarn-http-root-" + std::to_string(getpid())));
    fs::create_directories(*root_ / "dav");
    // nginx's workers run as an unprivileged user and must write here.
    fs::permissions(*root_ / "dav", fs::perms::all);
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // server can be asked for it. The other files here are written in the same way.
    std::ofstream(*root_ / "index.txt") << "hello\n";
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of some text\n";
    std::ofstream(*root_ / "text.txt") << text;
    text_ = new std::string(text);
    nginx_ = new FixtureProcess;
    ASSERT_TRUE(nginx_->start("nginx.py", {"--root", root_->string()}));

    std::string json = "{";
    // Successive requests take successive replies: the second one drops the
    // connection without a word, as a server that timed it out meanwhile would.
    json += "\"/drops-second\": [[" + ok_reply() + "], [{\"close\": true}], [" + ok_reply() + "]]";
    // The other paths get a single reply list each. The leading comma is right because
    // /drops-second was written before them.
    for (const auto& [path, steps] : scripts())
      json += ",\n" + std::string("\"") + path + "\": [" + steps + "]";
    json += "}";
    std::string script_file = *root_ / "scripts.json";
    std::ofstream(script_file) << json;
    scripted_ = new FixtureProcess;
    ASSERT_TRUE(scripted_->start("scripted_server.py", {"--script", script_file}));
  }
  static void TearDownTestSuite() {
    // Both servers go before the directory, since nginx serves from it and writes into it.
    delete nginx_;
    delete scripted_;
    fs::remove_all(*root_);
    delete root_;
    delete text_;
  }

  static std::string nginx(const std::string& path) { return nginx_->url(path); }
  static std::string scripted(const std::string& path) { return scripted_->url(path); }

  static FixtureProcess* nginx_;
  static FixtureProcess* scripted_;
  static fs::path* root_;
  static std::string* text_;
};

FixtureProcess* HttpEngine::nginx_ = nullptr;
FixtureProcess* HttpEngine::scripted_ = nullptr;
fs::path* HttpEngine::root_ = nullptr;
std::string* HttpEngine::text_ = nullptr;

// A port nothing listens on: bound, then closed.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes bind pick a free one, and getsockname then tells which. It comes back in
  // network byte order, hence the ntohs.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(HttpEngine, GetFillsBodyHeadersAndInfo) {
  Easy e;
  ASSERT_EQ(e.get(nginx("/index.txt")), ZARNE_OK) << e.error;
  EXPECT_EQ(e.body, "hello\n");
  ASSERT_FALSE(e.headers.empty());
  // Header lines arrive one by one with their line ends, from the status line to the blank line
  // that closes the head.
  EXPECT_EQ(e.headers.front(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(e.headers.back(), "\r\n");
  EXPECT_EQ(e.info_long(ZARNINFO_RESPONSE_CODE), 200);
  EXPECT_EQ(e.info_long(ZARNINFO_HTTP_VERSION), ZARN_HTTP_VERSION_1_1);
  EXPECT_EQ(e.info_double(ZARNINFO_CONTENT_LENGTH_DOWNLOAD), 6);
  EXPECT_EQ(e.info_double(ZARNINFO_SIZE_DOWNLOAD), 6);
  EXPECT_EQ(e.info_text(ZARNINFO_CONTENT_TYPE), "text/plain");
  EXPECT_EQ(e.info_text(ZARNINFO_PRIMARY_IP), "127.0.0.1");
  EXPECT_EQ(e.info_long(ZARNINFO_PRIMARY_PORT), nginx_->port());
  EXPECT_EQ(e.info_text(ZARNINFO_LOCAL_IP), "127.0.0.1");
  EXPECT_GT(e.info_long(ZARNINFO_LOCAL_PORT), 0);
  EXPECT_EQ(e.info_long(ZARNINFO_NUM_CONNECTS), 1);
  // The header size counts every byte of the head, including line ends and the blank line.
  EXPECT_EQ(e.info_long(ZARNINFO_HEADER_SIZE), static_cast<long>(e.header_text().size()));
  std::string request = e.debug_of(ZARNINFO_HEADER_OUT);
  EXPECT_EQ(e.info_long(ZARNINFO_REQUEST_SIZE), static_cast<long>(request.size()));
  // rfind with position 0 can match only at the start, so this is a "starts with" check; the same
  // idiom is used further down.
  EXPECT_EQ(request.rfind("GET /index.txt HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nAccept: */*\r\n"), std::string::npos);
  EXPECT_EQ(e.debug_of(ZARNINFO_DATA_IN), "hello\n");
  double lookup = e.info_double(ZARNINFO_NAMELOOKUP_TIME);
  double connect = e.info_double(ZARNINFO_CONNECT_TIME);
  double start = e.info_double(ZARNINFO_STARTTRANSFER_TIME);
  double total = e.info_double(ZARNINFO_TOTAL_TIME);
  // The times are all measured from the start of the transfer, so each later stage has a value at
  // least as large as the one before.
  EXPECT_LE(lookup, connect);
  EXPECT_LE(connect, start);
  EXPECT_LE(start, total);
}

TEST_F(HttpEngine, OneHandleReusesOneConnection) {
  Easy e;
  ASSERT_EQ(e.get(nginx("/index.txt")), ZARNE_OK) << e.error;
  // An unchanged local port shows that later transfers run over the very same socket, which a
  // connect count of 0 alone would not tell.
  long first_port = e.info_long(ZARNINFO_LOCAL_PORT);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(e.get(nginx("/text.txt")), ZARNE_OK) << e.error;
    // Comparing the full text also relies on each get starting with an empty body; leftovers from
    // the previous round would make it fail.
    EXPECT_EQ(e.body, *text_);
    EXPECT_EQ(e.info_long(ZARNINFO_NUM_CONNECTS), 0);
    EXPECT_EQ(e.info_long(ZARNINFO_LOCAL_PORT), first_port);
  }
  // A server that closed the idle connection costs a new connect, not a failure.
  ASSERT_EQ(e.get(scripted("/closes-idle")), ZARNE_OK) << e.error;
  // Leaves time for the server's close to arrive, so that the engine can notice the dead
  // connection before it sends the next request on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(e.get(scripted("/closes-idle")), ZARNE_OK) << e.error;
  EXPECT_EQ(e.body, "ok");
  EXPECT_EQ(e.info_long(ZARNINFO_NUM_CONNECTS), 1);
  // A reused connection that dies under the request is replaced once, quietly.
  ASSERT_EQ(e.get(scripted("/drops-second")), ZARNE_OK) << e.error;
  // This request takes the scripted close, and its retry on a new connection takes the third
  // reply. That is why the transfer succeeds with a connect count of 1.
  ASSERT_EQ(e.get(scripted("/drops-second")), ZARNE_OK) << e.error;
  EXPECT_EQ(e.body, "ok");
  EXPECT_EQ(e.info_long(ZARNINFO_NUM_CONNECTS), 1);
  EXPECT_NE(e.debug_of(ZARNINFO_TEXT).find("retrying"), std::string::npos);
  // The first failure must not leave its message behind once the retry has succeeded.
  EXPECT_STREQ(e.error, "");
  // Asked for a fresh connection, it gets one.
  e.set(ZARNOPT_FRESH_CONNECT, 1L);
  // The earlier connection to nginx may still be open, but the option forbids using it.
  ASSERT_EQ(e.get(nginx("/index.txt")), ZARNE_OK) << e.error;
  EXPECT_EQ(e.info_long(ZARNINFO_NUM_CONNECTS), 1);
}

TEST_F(HttpEngine, ResponseFramings) {
  struct Case {
    const char* path;
    const char* body;
    std::vector<std::string> some_headers;
  };
  // Only some header lines are listed, and their order is not checked. Two cases show more than
  // framing: the trailer of a chunked body is delivered as a header line, and so is the head of
  // the interim 102 reply, while its final 200 supplies the body.
  const Case cases[] = {
      {"/chunked", "hello world", {"X-Trailer: yes\r\n"}},
      {"/lf-only", "ok", {"HTTP/1.1 200 OK\n", "X-A: b\n"}},
      {"/http10", "until the end", {"HTTP/1.0 200 OK\r\n"}},
      {"/informational", "ok", {"HTTP/1.1 102 Processing\r\n", "HTTP/1.1 200 OK\r\n"}},
  };
  for (const Case& c : cases) {
    Easy e;
    ASSERT_EQ(e.get(scripted(c.path)), ZARNE_OK) << c.path << ": " << e.error;
    EXPECT_EQ(e.body, c.body) << c.path;
    for (const auto& h : c.some_headers)
      EXPECT_NE(std::find(e.headers.begin(), e.headers.end(), h), e.headers.end())
          << c.path << " lacks " << h;
  }
}

TEST_F(HttpEngine, BrokenRepliesHaveTheirOwnCodes) {
  struct Case {
    const char* path;
    ZARNcode code;
    const char* message_part;
  };
  // /empty-reply, like /echo and /drip, has no entry in scripts(), so the server program has to
  // answer it by itself. An empty message_part sets no wording.
  const Case cases[] = {
      {"/partial", ZARNE_PARTIAL_FILE, "95 bytes remaining"},
      {"/partial-chunked", ZARNE_PARTIAL_FILE, "chunked"},
      {"/not-http", ZARNE_WEIRD_SERVER_REPLY, ""},
      {"/bad-chunk", ZARNE_BAD_CHUNK_ENCODING, ""},
      {"/bad-length", ZARNE_WEIRD_SERVER_REPLY, "Content-Length"},
      {"/empty-reply", ZARNE_GOT_NOTHING, "Empty reply"},
      {"/reset-mid-body", ZARNE_RECV_ERROR, "reset"},
      {"/header-flood", ZARNE_HEADER_TOO_LARGE, ""},
  };
  for (const Case& c : cases) {
    Easy e;
    EXPECT_EQ(e.get(scripted(c.path)), c.code) << c.path << ": " << e.error;
    EXPECT_NE(std::string(e.error), "") << c.path;
    // An empty part is found in every string, so for those cases only the check above, that there
    // is some message, has an effect.
    EXPECT_NE(std::string(e.error).find(c.message_part), std::string::npos)
        << c.path << ": " << e.error;
  }
  // Bytes that arrived before the failure still reached the caller.
  Easy e;
  // The code was checked in the table; here only the delivered bytes matter.
  e.get(scripted("/partial"));
  EXPECT_EQ(e.body, "short");
}

TEST_F(HttpEngine, HeadAndHeaderInBody) {
  Easy e;
  e.set(ZARNOPT_NOBODY, 1L);
  ASSERT_EQ(e.get(nginx("/text.txt")), ZARNE_OK) << e.error;
  EXPECT_EQ(e.body, "");
  EXPECT_EQ(e.debug_of(ZARNINFO_HEADER_OUT).rfind("HEAD /text.txt HTTP/1.1\r\n", 0), 0u);
  // A reply to HEAD announces the length of the file without sending it, and the info value
  // reports that announcement.
  EXPECT_EQ(e.info_double(ZARNINFO_CONTENT_LENGTH_DOWNLOAD), static_cast<double>(text_->size()));
  // The connection stays usable after a body-less reply.
  e.set(ZARNOPT_NOBODY, 0L);
  // With this option the head is delivered through the body as well, in front of the content.
  e.set(ZARNOPT_HEADER, 1L);
  ASSERT_EQ(e.get(nginx("/index.txt")), ZARNE_OK) << e.error;
  // No new connect means the engine did not wait for the announced bytes of text.txt after the
  // HEAD reply; had it done so, the connection would have been stuck.
  EXPECT_EQ(e.info_long(ZARNINFO_NUM_CONNECTS), 0);
  EXPECT_EQ(e.body, e.header_text() + "hello\n");
}

TEST_F(HttpEngine, RequestFieldsOnTheWire) {
  Easy e;
  zarn_slist* list = nullptr;
  for (const char* h : {"Accept: text/x-test", "User-Agent:", "X-Empty;", "X-Custom: 1"})
    list = zarn_slist_append(list, h);
  e.set(ZARNOPT_HTTPHEADER, list);
  e.set(ZARNOPT_USERAGENT, "agent/1");
  e.set(ZARNOPT_REFERER, "http://from.test/");
  e.set(ZARNOPT_COOKIE, "a=b");
  e.set(ZARNOPT_RANGE, "0-3");
  e.set(ZARNOPT_USERPWD, "user:secret");
  e.set(ZARNOPT_TIMECONDITION, static_cast<long>(ZARN_TIMECOND_IFMODSINCE));
  e.set(ZARNOPT_TIMEVALUE, 784111777L);
  ASSERT_EQ(e.get(scripted("/echo")), ZARNE_OK) << e.error;
  // The list is released only after the transfer that reads it has ended.
  zarn_slist_free_all(list);
  const std::string& got = e.body;
  // The range gains its "bytes=" prefix, the user and password are sent as base64, and the time
  // value 784111777 is written as an HTTP date.
  for (const char* line :
       {"Accept: text/x-test\r\n", "X-Empty:\r\n", "X-Custom: 1\r\n", "Referer: http://from.test/\r\n",
        "Cookie: a=b\r\n", "Range: bytes=0-3\r\n", "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n",
        "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"})
    EXPECT_NE(got.find(line), std::string::npos) << line << " missing in\n" << got;
  EXPECT_EQ(got.find("User-Agent"), std::string::npos) << got;
  EXPECT_EQ(got.find("*/*"), std::string::npos) << got;
}

TEST_F(HttpEngine, PostBodiesAreBinarySafe) {
  Easy e;
  // Seven bytes with a zero in second place, plus the terminator that sizeof also counts. Measured
  // as a C string it would be one byte long, so the size has to be set explicitly.
  const char data[] = "a\0b=c&d";
  e.set(ZARNOPT_POSTFIELDS, data);
  e.set(ZARNOPT_POSTFIELDSIZE_LARGE, static_cast<zarn_off_t>(sizeof data - 1));
  ASSERT_EQ(e.get(scripted("/echo")), ZARNE_OK) << e.error;
  EXPECT_EQ(e.body.rfind("POST /echo HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(e.body.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_NE(e.body.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  // /echo sends the request back as its body, so the last seven bytes are the posted data.
  EXPECT_EQ(e.body.substr(e.body.size() - 7), std::string(data, 7));
  EXPECT_EQ(e.debug_of(ZARNINFO_DATA_OUT), std::string(data, 7));

  // A custom method keeps the body; nginx echoes the method and the body.
  Easy n;
  n.set(ZARNOPT_POSTFIELDS, "x=1");
  n.set(ZARNOPT_CUSTOMREQUEST, "PATCH");
  ASSERT_EQ(n.get(nginx("/echo")), ZARNE_OK) << n.error;
  EXPECT_EQ(n.body, "PATCH x=1\n");
}

// Feeds an upload from a string through the library's callbacks. offset is the position of the
// next read, and rewinds counts the calls of seek.
struct UploadSource {
  std::string data;
  size_t offset = 0;
  int rewinds = 0;
  static size_t read(char* buffer, size_t size, size_t count, void* self) {
    auto* s = static_cast<UploadSource*>(self);
    // Never copies beyond the end of data. Once everything has been read n is 0, and returning 0
    // is what signals the end of the upload.
    size_t n = std::min(size * count, s->data.size() - s->offset);
    memcpy(buffer, s->data.data() + s->offset, n);
    s->offset += n;
    return n;
  }
  // Takes the offset as absolute and ignores the origin argument. It must not exceed the data's
  // size, or the subtraction in read would wrap around.
  static int seek(void* self, zarn_off_t offset, int) {
    auto* s = static_cast<UploadSource*>(self);
    s->offset = static_cast<size_t>(offset);
    s->rewinds++;
    return ZARN_SEEKFUNC_OK;
  }
};

TEST_F(HttpEngine, PutUploadsWithKnownAndUnknownSize) {
  for (bool known : {true, false}) {
    UploadSource source;
    // Adds up to 1,988,890 bytes, about 2 MB.
    for (int i = 0; i < 150000; ++i) source.data += "upload " + std::to_string(i) + "\n";
    Easy e;
    e.set(ZARNOPT_UPLOAD, 1L);
    e.set(ZARNOPT_READFUNCTION, &UploadSource::read);
    e.set(ZARNOPT_READDATA, &source);
    // Without a size the engine cannot send a Content-Length, so the second round has to use
    // chunked encoding.
    if (known) e.set(ZARNOPT_INFILESIZE_LARGE, static_cast<zarn_off_t>(source.data.size()));
    // Each round stores under its own name: the expected 201 means that a file was created, which
    // would not hold for overwriting the first one.
    std::string name = known ? "/dav/known.txt" : "/dav/chunked.txt";
    ASSERT_EQ(e.get(nginx(name)), ZARNE_OK) << e.error;
    EXPECT_EQ(e.info_long(ZARNINFO_RESPONSE_CODE), 201);
    std::string request = e.debug_of(ZARNINFO_HEADER_OUT);
    EXPECT_EQ(request.rfind("PUT " + name, 0), 0u);
    // Either way the body is large enough to ask the server first.
    EXPECT_NE(request.find("Expect: 100-continue\r\n"), std::string::npos);
    EXPECT_NE(request.find(known ? "Content-Length: " : "Transfer-Encoding: chunked"),
              std::string::npos);
    EXPECT_EQ(e.info_double(ZARNINFO_SIZE_UPLOAD), static_cast<double>(source.data.size()));
    // Drops the leading slash, because appending an absolute path with operator/ would replace the
    // root instead of extending it.
    std::ifstream in(*root_ / name.substr(1));
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    // EXPECT_TRUE with the two sizes keeps a failure readable; EXPECT_EQ would print both strings
    // of 2 MB.
    EXPECT_TRUE(stored == source.data) << stored.size() << " of " << source.data.size();
  }
}

TEST_F(HttpEngine, MultipartFormStreamsFileParts) {
  fs::path file = *root_ / "form-part.txt";
  std::ofstream(file) << "file contents\n";
  zarn_httppost* first = nullptr;
  zarn_httppost* last = nullptr;
  // The option list has no count, so it must end with ZARNFORM_END. Both pointers go in by address
  // because each call appends to the same form.
  zarn_formadd(&first, &last, ZARNFORM_COPYNAME, "field", ZARNFORM_COPYCONTENTS, "value",
               ZARNFORM_END);
  zarn_formadd(&first, &last, ZARNFORM_COPYNAME, "upload", ZARNFORM_FILE, file.c_str(),
               ZARNFORM_END);
  Easy e;
  e.set(ZARNOPT_HTTPPOST, first);
  ASSERT_EQ(e.get(scripted("/echo")), ZARNE_OK) << e.error;
  // The form is kept until the transfer is over, since its parts are what the request body is made
  // from.
  zarn_formfree(first);
  const std::string& got = e.body;
  size_t at = got.find("Content-Type: multipart/form-data; boundary=");
  ASSERT_NE(at, std::string::npos) << got;
  // 44 is the length of the searched text "Content-Type: multipart/form-data; boundary=", so the
  // boundary runs from there to the end of that line.
  std::string boundary = got.substr(at + 44, got.find("\r\n", at) - at - 44);
  EXPECT_GE(boundary.size(), 20u);
  // Each part opens with "--" and the boundary, and the last delimiter has another "--" behind it.
  // Of the file's path only the base name is sent. Its content ends in its own "\n"; the "\r\n"
  // after that belongs to the delimiter.
  EXPECT_NE(got.find("--" + boundary + "\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n"),
            std::string::npos) << got;
  EXPECT_NE(got.find("name=\"upload\"; filename=\"form-part.txt\"\r\nContent-Type: text/plain\r\n\r\n"
                     "file contents\n\r\n--" + boundary + "--"),
            std::string::npos) << got;
}

TEST_F(HttpEngine, RedirectsFollowedCountedAndLimited) {
  Easy e;
  e.set(ZARNOPT_FOLLOWLOCATION, 1L);
  ASSERT_EQ(e.get(nginx("/hop1")), ZARNE_OK) << e.error;
  EXPECT_EQ(e.body, "hello\n");  // the redirect pages themselves are not delivered
  EXPECT_EQ(e.info_long(ZARNINFO_REDIRECT_COUNT), 3);
  EXPECT_EQ(e.info_text(ZARNINFO_EFFECTIVE_URL), nginx("/index.txt"));
  EXPECT_EQ(e.info_long(ZARNINFO_NUM_CONNECTS), 1);  // one connection for all four requests

  // The chain needs three redirects, so a limit of 2 stops it one short. The loop has no end and
  // fails at whatever limit is set.
  e.set(ZARNOPT_MAXREDIRS, 2L);
  EXPECT_EQ(e.get(nginx("/hop1")), ZARNE_TOO_MANY_REDIRECTS);
  e.set(ZARNOPT_MAXREDIRS, 5L);
  EXPECT_EQ(e.get(nginx("/loop")), ZARNE_TOO_MANY_REDIRECTS);

  // Without the follow option the 302 itself is the result: its page is delivered and the next
  // address is only reported.
  Easy plain;
  ASSERT_EQ(plain.get(nginx("/hop1")), ZARNE_OK);
  EXPECT_EQ(plain.info_long(ZARNINFO_RESPONSE_CODE), 302);
  EXPECT_EQ(plain.info_text(ZARNINFO_REDIRECT_URL), nginx("/hop2"));
  EXPECT_NE(plain.body.find("302"), std::string::npos);
}

TEST_F(HttpEngine, RedirectedPostsKeepOrDropTheirBody) {
  struct Case {
    const char* path;
    long postredir;
    const char* echoed;
  };
  // /moved and /found turn a POST into a GET unless the matching flag is set; /temporary and
  // /permanent keep method and body without one. nginx echoes the method, a space and the body, so
  // a dropped body leaves "GET " and a line end.
  const Case cases[] = {
      {"/moved", 0, "GET \n"},
      {"/found", 0, "GET \n"},
      {"/moved", ZARN_REDIR_POST_301, "POST a=1\n"},
      {"/found", ZARN_REDIR_POST_302, "POST a=1\n"},
      {"/temporary", 0, "POST a=1\n"},
      {"/permanent", 0, "POST a=1\n"},
  };
  for (const Case& c : cases) {
    Easy e;
    e.set(ZARNOPT_FOLLOWLOCATION, 1L);
    e.set(ZARNOPT_AUTOREFERER, 1L);
    e.set(ZARNOPT_POSTFIELDS, "a=1");
    e.set(ZARNOPT_POSTREDIR, c.postredir);
    ASSERT_EQ(e.get(nginx(c.path)), ZARNE_OK) << c.path << e.error;
    EXPECT_EQ(e.body, c.echoed) << c.path << " " << c.postredir;
    // With ZARNOPT_AUTOREFERER the second request names the address that redirected it.
    EXPECT_NE(e.debug_of(ZARNINFO_HEADER_OUT).find("Referer: " + nginx(c.path) + "\r\n"),
              std::string::npos) << c.path;
  }
  // 307 resends an upload from the read function, rewinding it first.
  UploadSource source{"uploaded body"};
  Easy e;
  e.set(ZARNOPT_FOLLOWLOCATION, 1L);
  e.set(ZARNOPT_POST, 1L);
  e.set(ZARNOPT_READFUNCTION, &UploadSource::read);
  e.set(ZARNOPT_READDATA, &source);
  // The first request has already read the source to its end. Without a way back to offset 0 the
  // repeated request would find no data left to send.
  e.set(ZARNOPT_SEEKFUNCTION, &UploadSource::seek);
  e.set(ZARNOPT_SEEKDATA, &source);
  e.set(ZARNOPT_INFILESIZE_LARGE, static_cast<zarn_off_t>(source.data.size()));
  ASSERT_EQ(e.get(nginx("/temporary")), ZARNE_OK) << e.error;
  EXPECT_EQ(e.body, "POST uploaded body\n");
  EXPECT_EQ(source.rewinds, 1);
}

TEST_F(HttpEngine, CredentialsStayWithTheirHost) {
  // The scripted server redirects to nginx: another port, so another origin.
  std::string steps = "{\"/away\": [{\"send\": \"HTTP/1.1 302 Found\\r\\nLocation: " +
                      nginx("/echo") + "\\r\\nContent-Length: 0\\r\\n\\r\\n\"}]}";
  fs::path file = *root_ / "away.json";
  std::ofstream(file) << steps;
  FixtureProcess away;
  ASSERT_TRUE(away.start("scripted_server.py", {"--script", file.string()}));
  // The same redirect runs without and with ZARNOPT_UNRESTRICTED_AUTH; only the second round may
  // pass credentials on to the other origin.
  for (bool trusted : {false, true}) {
    Easy e;
    zarn_slist* list = zarn_slist_append(nullptr, "Cookie: secret=1");
    e.set(ZARNOPT_HTTPHEADER, list);
    e.set(ZARNOPT_FOLLOWLOCATION, 1L);
    e.set(ZARNOPT_USERPWD, "user:pw");
    e.set(ZARNOPT_UNRESTRICTED_AUTH, trusted ? 1L : 0L);
    ASSERT_EQ(e.get(away.url("/away")), ZARNE_OK) << e.error;
    zarn_slist_free_all(list);
    std::string sent = e.debug_of(ZARNINFO_HEADER_OUT);
    // The debug text holds both requests in order. Searching from this position looks at the
    // redirected one alone.
    size_t second = sent.find("GET /echo");
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(sent.find("Authorization: Basic"), std::string::npos);  // first request
    // The presence of the field has to equal the flag, so one line covers both rounds. A Cookie
    // line from the caller's own list is held back just like the password.
    EXPECT_EQ(sent.find("Authorization: Basic", second) != std::string::npos, trusted);
    EXPECT_EQ(sent.find("Cookie: secret=1", second) != std::string::npos, trusted);
  }
}

TEST_F(HttpEngine, FailOnErrorWritesNoBody) {
  Easy e;
  e.set(ZARNOPT_FAILONERROR, 1L);
  EXPECT_EQ(e.get(nginx("/status/404")), ZARNE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(e.body, "");
  EXPECT_STREQ(e.error, "The requested URL returned error: 404 Not Found");
  EXPECT_EQ(e.info_long(ZARNINFO_RESPONSE_CODE), 404);
  // The same handle works again after the failure. The option stays set but does not affect a 200.
  EXPECT_EQ(e.get(nginx("/index.txt")), ZARNE_OK);
  // By default an error status is still a completed transfer, and its page is delivered.
  Easy lenient;
  EXPECT_EQ(lenient.get(nginx("/status/500")), ZARNE_OK);
  EXPECT_EQ(lenient.body, "broken\n");
}

TEST_F(HttpEngine, RangesAndResume) {
  Easy e;
  // Both ends are included: bytes 2, 3 and 4 of "hello\n" are "llo".
  e.set(ZARNOPT_RANGE, "2-4");
  ASSERT_EQ(e.get(nginx("/index.txt")), ZARNE_OK) << e.error;
  EXPECT_EQ(e.body, "llo");
  EXPECT_EQ(e.info_long(ZARNINFO_RESPONSE_CODE), 206);

  Easy r;
  // Skips "hell", so only "o" and the line end are left to send.
  r.set(ZARNOPT_RESUME_FROM_LARGE, static_cast<zarn_off_t>(4));
  ASSERT_EQ(r.get(nginx("/index.txt")), ZARNE_OK) << r.error;
  EXPECT_EQ(r.body, "o\n");
  // The server answers 200 with the whole content. Appended to what the caller already has, it
  // would spoil the file, so no byte is delivered. The next case is refused for the same reason:
  // it is a 206, but starts at 0 instead of 4.
  EXPECT_EQ(r.get(scripted("/ignores-range")), ZARNE_RANGE_ERROR);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.get(scripted("/wrong-range")), ZARNE_RANGE_ERROR);
  EXPECT_EQ(r.body, "");
  // Resuming a file that is already whole is no failure.
  EXPECT_EQ(r.get(scripted("/complete")), ZARNE_OK) << r.error;
  // The file has 6 bytes, so offset 100 lies beyond its end. That is an error, unlike /complete,
  // where the offset equals the total size.
  r.set(ZARNOPT_RESUME_FROM_LARGE, static_cast<zarn_off_t>(100));
  EXPECT_EQ(r.get(nginx("/index.txt")), ZARNE_BAD_DOWNLOAD_RESUME);
}

TEST_F(HttpEngine, TimeConditions) {
  struct stat st {};
  ASSERT_EQ(stat((*root_ / "index.txt").c_str(), &st), 0);
  Easy e;
  e.set(ZARNOPT_TIMECONDITION, static_cast<long>(ZARN_TIMECOND_IFMODSINCE));
  e.set(ZARNOPT_TIMEVALUE, static_cast<long>(st.st_mtime));  // nginx wants the exact time
  e.set(ZARNOPT_FAILONERROR, 1L);
  ASSERT_EQ(e.get(nginx("/index.txt")), ZARNE_OK) << e.error;
  EXPECT_EQ(e.info_long(ZARNINFO_RESPONSE_CODE), 304);
  EXPECT_EQ(e.info_long(ZARNINFO_CONDITION_UNMET), 1);
  EXPECT_EQ(e.body, "");
  e.set(ZARNOPT_TIMECONDITION, static_cast<long>(ZARN_TIMECOND_IFUNMODSINCE));
  // A moment long before the file was written, so the condition "unmodified since" fails and nginx
  // answers 412.
  e.set(ZARNOPT_TIMEVALUE, 1000L);
  // ZARNOPT_FAILONERROR is still set, yet the 412 counts as an unmet condition and not as an
  // error.
  ASSERT_EQ(e.get(nginx("/index.txt")), ZARNE_OK) << e.error;
  EXPECT_EQ(e.info_long(ZARNINFO_RESPONSE_CODE), 412);
  EXPECT_EQ(e.info_long(ZARNINFO_CONDITION_UNMET), 1);
  EXPECT_EQ(e.body, "");
  // An hour after the last change the condition, still "unmodified since", holds and the content
  // comes through.
  e.set(ZARNOPT_TIMEVALUE, static_cast<long>(st.st_mtime + 3600));
  e.set(ZARNOPT_FILETIME, 1L);
  ASSERT_EQ(e.get(nginx("/index.txt")), ZARNE_OK) << e.error;
  EXPECT_EQ(e.body, "hello\n");
  EXPECT_EQ(e.info_long(ZARNINFO_CONDITION_UNMET), 0);
  EXPECT_EQ(e.info_long(ZARNINFO_FILETIME), static_cast<long>(st.st_mtime));
}

TEST_F(HttpEngine, ContentDecoding) {
  Easy e;
  e.set(ZARNOPT_ACCEPT_ENCODING, "");
  ASSERT_EQ(e.get(nginx("/text.txt")), ZARNE_OK) << e.error;
  EXPECT_NE(e.header_text().find("Content-Encoding: gzip"), std::string::npos);
  // The wire carried gzip, as the header line shows, but the caller gets the plain text.
  EXPECT_EQ(e.body, *text_);
  std::string request = e.debug_of(ZARNINFO_HEADER_OUT);
  EXPECT_NE(request.find("Accept-Encoding: gzip, deflate, br, zstd\r\n"), std::string::npos);
  // Raw: the compressed bytes as sent.
  e.set(ZARNOPT_HTTP_CONTENT_DECODING, 0L);
  ASSERT_EQ(e.get(nginx("/text.txt")), ZARNE_OK) << e.error;
  // The text is so repetitive that it shrinks to less than half, and 0x1f is the first byte of any
  // gzip stream.
  EXPECT_LT(e.body.size(), text_->size() / 2);
  EXPECT_EQ(static_cast<unsigned char>(e.body[0]), 0x1f);
  // Decoding has to be on again, or the broken data would pass through untouched and no error
  // could arise.
  e.set(ZARNOPT_HTTP_CONTENT_DECODING, 1L);
  EXPECT_EQ(e.get(scripted("/bad-gzip")), ZARNE_BAD_CONTENT_ENCODING);
  EXPECT_NE(std::string(e.error), "");
  // Without asking for encodings nothing is decoded.
  Easy plain;
  ASSERT_EQ(plain.get(nginx("/text.txt")), ZARNE_OK);
  EXPECT_EQ(plain.body, *text_);
}

TEST_F(HttpEngine, LimitsAndTimeouts) {
  Easy e;
  // text.txt is far larger than 100 bytes; the transfer is refused before any of it is delivered.
  e.set(ZARNOPT_MAXFILESIZE_LARGE, static_cast<zarn_off_t>(100));
  EXPECT_EQ(e.get(nginx("/text.txt")), ZARNE_FILESIZE_EXCEEDED);
  EXPECT_EQ(e.body, "");

  Easy slow;
  slow.set(ZARNOPT_TIMEOUT_MS, 500L);
  auto started = std::chrono::steady_clock::now();
  // A hundred pieces 0.1 s apart would take about ten seconds. The bound of 5 s below shows that
  // the limit of 500 ms cut it short, with room for a slow machine.
  EXPECT_EQ(slow.get(scripted("/drip?n=100&pause=0.1")), ZARNE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_NE(std::string(slow.error).find("timed out"), std::string::npos) << slow.error;
  // The limit also covers the wait for the first byte: this reply starts only after 3 s.
  EXPECT_EQ(slow.get(scripted("/slow-head")), ZARNE_OPERATION_TIMEDOUT);

  Easy crawl;
  // Data keeps trickling in here, so it is the low rate, below 1000 bytes per second for one
  // second, that ends the transfer, not a lack of data.
  crawl.set(ZARNOPT_LOW_SPEED_LIMIT, 1000L);
  crawl.set(ZARNOPT_LOW_SPEED_TIME, 1L);
  EXPECT_EQ(crawl.get(scripted("/drip?n=100&pause=0.1")), ZARNE_OPERATION_TIMEDOUT);
  EXPECT_NE(std::string(crawl.error).find("too slow"), std::string::npos) << crawl.error;
}

// Counts progress calls and can stop the transfer by returning a nonzero value. With abort_after
// at -1 it never does; with 0 the first call already aborts, since 1 > 0.
struct Progress {
  int calls = 0;
  int abort_after = -1;
  static int on_progress(void* self, zarn_off_t, zarn_off_t, zarn_off_t, zarn_off_t) {
    auto* p = static_cast<Progress*>(self);
    ++p->calls;
    return p->abort_after >= 0 && p->calls > p->abort_after;
  }
};

TEST_F(HttpEngine, ProgressRunsWhileNoDataFlows) {
  Progress progress;
  Easy e;
  // Progress calls are off by default, so the callback would not run without this.
  e.set(ZARNOPT_NOPROGRESS, 0L);
  e.set(ZARNOPT_XFERINFOFUNCTION, &Progress::on_progress);
  e.set(ZARNOPT_XFERINFODATA, &progress);
  ASSERT_EQ(e.get(scripted("/slow-head")), ZARNE_OK) << e.error;
  EXPECT_GE(progress.calls, 2);  // three silent seconds
  Progress stop{0, 0};
  e.set(ZARNOPT_XFERINFODATA, &stop);
  EXPECT_EQ(e.get(scripted("/slow-head")), ZARNE_ABORTED_BY_CALLBACK);
}

TEST_F(HttpEngine, ConnectAndResolveFailures) {
  // The port serves twice: as a web server that refuses connections, and further down as the
  // address of a name server that does not exist.
  int port = closed_port();
  Easy e;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(e.get(url), ZARNE_COULDNT_CONNECT);
  std::string message = e.error;
  EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
  EXPECT_NE(message.find(std::to_string(port)), std::string::npos) << message;
  EXPECT_NE(message.find("refused"), std::string::npos) << message;

  // Names from the caller's table, and removal from it.
  std::string fake = "http://zarn-test.invalid:" + std::to_string(nginx_->port()) + "/index.txt";
  zarn_slist* table = zarn_slist_append(
      nullptr, ("zarn-test.invalid:" + std::to_string(nginx_->port()) + ":127.0.0.1").c_str());
  e.set(ZARNOPT_RESOLVE, table);
  // Names under .invalid are reserved and do not exist in the DNS, so a success can only come from
  // the table.
  ASSERT_EQ(e.get(fake), ZARNE_OK) << e.error;
  EXPECT_EQ(e.body, "hello\n");
  zarn_slist_free_all(table);
  // A leading '-' removes the entry for that name and port.
  table = zarn_slist_append(nullptr, ("-zarn-test.invalid:" + std::to_string(nginx_->port())).c_str());
  e.set(ZARNOPT_RESOLVE, table);
  // With the entry gone, the only name server is one that is not there.
  e.set(ZARNOPT_DNS_SERVERS, ("127.0.0.1:" + std::to_string(port)).c_str());
  // Without a fresh connection the open one to the same host could be used again, and the name
  // would not be looked up.
  e.set(ZARNOPT_FRESH_CONNECT, 1L);
  EXPECT_EQ(e.get(fake), ZARNE_COULDNT_RESOLVE_HOST);
  EXPECT_NE(std::string(e.error).find("zarn-test.invalid"), std::string::npos) << e.error;
  zarn_slist_free_all(table);

  // A name server that never answers costs no more than the connect time-out.
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A bound socket that is never read swallows the queries. On a closed port the system would
  // report an error at once, and there would be nothing to wait for.
  bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  Easy waiting;
  waiting.set(ZARNOPT_DNS_SERVERS, ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str());
  waiting.set(ZARNOPT_CONNECTTIMEOUT_MS, 300L);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(waiting.get("http://zarn-test.invalid/"), ZARNE_OPERATION_TIMEDOUT);
  // Ten times the limit of 300 ms leaves room for a slow machine while still catching a resolver
  // that waits for its own, longer time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_NE(std::string(waiting.error).find("Resolving zarn-test.invalid timed out"),
            std::string::npos) << waiting.error;
  close(silent);

  // localhost comes from the hosts file, even with no name server at all.
  Easy local;
  local.set(ZARNOPT_DNS_SERVERS, ("127.0.0.1:" + std::to_string(port)).c_str());
  ASSERT_EQ(local.get("http://localhost:" + std::to_string(nginx_->port()) + "/index.txt"),
            ZARNE_OK) << local.error;
  // The second lookup of the name comes from the handle's cache.
  local.set(ZARNOPT_FRESH_CONNECT, 1L);
  ASSERT_EQ(local.get("http://localhost:" + std::to_string(nginx_->port()) + "/index.txt"),
            ZARNE_OK) << local.error;
  EXPECT_NE(local.debug_of(ZARNINFO_TEXT).find("DNS cache"), std::string::npos);
  // An IPv4 address has nothing to offer once only IPv6 is allowed. The fresh connection keeps an
  // open one from hiding that.
  local.set(ZARNOPT_IPRESOLVE, static_cast<long>(ZARN_IPRESOLVE_V6));
  local.set(ZARNOPT_FRESH_CONNECT, 1L);
  EXPECT_NE(local.get("http://127.0.0.1:" + std::to_string(nginx_->port()) + "/"), ZARNE_OK);
}

TEST_F(HttpEngine, ConnectTimeout) {
  // A listener whose accept queue is full drops further handshakes, so the
  // next connect never completes.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The smallest backlog, and nothing here calls accept, so a few connections are enough to fill
  // the queue.
  listen(listener, 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a blocking connect would hang this thread as soon as the queue is
    // full.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  Easy e;
  e.set(ZARNOPT_CONNECTTIMEOUT_MS, 300L);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(e.get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"),
            ZARNE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_NE(std::string(e.error).find("timed out after"), std::string::npos) << e.error;
  // The fillers stay open until the checks are done; closing them earlier could make room in the
  // queue.
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST_F(HttpEngine, AddressesAreTriedInTurn) {
  // nginx listens on IPv4 only: the IPv6 attempt fails and IPv4 carries on.
  std::string port = std::to_string(nginx_->port());
  // The addresses are separated by a comma, and the IPv6 one needs brackets because the colon
  // already separates the fields of the entry.
  zarn_slist* table = zarn_slist_append(nullptr, ("dual.test:" + port + ":[::1],127.0.0.1").c_str());
  Easy e;
  e.set(ZARNOPT_RESOLVE, table);
  ASSERT_EQ(e.get("http://dual.test:" + port + "/index.txt"), ZARNE_OK) << e.error;
  // The reported address is the one that finally worked, not the first one tried.
  EXPECT_EQ(e.info_text(ZARNINFO_PRIMARY_IP), "127.0.0.1");
  EXPECT_EQ(e.body, "hello\n");
  zarn_slist_free_all(table);
}

TEST_F(HttpEngine, LocalEndOfTheConnection) {
  int port = closed_port();
  Easy e;
  e.set(ZARNOPT_INTERFACE, "127.0.0.1");
  e.set(ZARNOPT_LOCALPORT, static_cast<long>(port));
  // The range allows the ports from port to port + 19, so the transfer can still succeed if the
  // first one has been taken in the meantime.
  e.set(ZARNOPT_LOCALPORTRANGE, 20L);
  ASSERT_EQ(e.get(nginx("/index.txt")), ZARNE_OK) << e.error;
  long local = e.info_long(ZARNINFO_LOCAL_PORT);
  EXPECT_GE(local, port);
  EXPECT_LT(local, port + 20);
  Easy bad;
  bad.set(ZARNOPT_INTERFACE, "if!no-such-interface0");
  EXPECT_EQ(bad.get(nginx("/index.txt")), ZARNE_INTERFACE_FAILED);
  // The message has to name the interface, as the code alone does not say which one failed.
  EXPECT_NE(std::string(bad.error).find("no-such-interface0"), std::string::npos);
}

}  // namespace
}  // namespace zarn_test
