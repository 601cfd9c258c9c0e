// The HTTP/2 translating filter against nginx (h2 through ALPN) and nghttpx
// (h2c upgrade): HTTP/1.1 requests in, HTTP/1.1-form responses out, one
// connection for many requests.
#include <gtest/gtest.h>
#include <zarn/zarn.h>

#include <memory>
#include <string>

#include "core/caches.h"
#include "core/info.h"
#include "core/options.h"
#include "core/transfer.h"
#include "proto/http/http2.h"
#include "net/connect.h"
#include "net/tls.h"
#include "tls_test_server.h"

namespace {


constexpr size_t kBigSize = 3 * 1024 * 1024 + 17;  // big.bin in nginx_tls.py

// gtest builds a new fixture object for each test, so options, caches and transfer start fresh
// every time. conn stays null until one of the open_ helpers has run, so exchange() must come
// after one of them.
class Http2FilterTest : public zarn_test::TlsServerSuite {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so server is not dereferenced when
    // it is null.
    ASSERT_NE(server, nullptr);
    opts.cainfo = server->pki("ca.pem");
    opts.error_buffer = error;
    transfer = std::make_unique<zarn::Transfer>(nullptr, opts, info, caches, pause, nullptr);
  }

  // Stacks the connection from the bottom up: TCP, then TLS, then the HTTP/2 filter on top, so
  // that each layer reads and writes through the one pushed before it.
  void open_h2() {
    int port = server->port("main");
    ASSERT_EQ(zarn::net::open_tcp(*transfer, "localhost", port, conn), ZARNE_OK) << error;
    std::unique_ptr<zarn::net::Filter> filter;
    zarn::net::TlsTarget target{"localhost", false, port, {"h2", "http/1.1"}};
    ASSERT_EQ(zarn::net::make_tls_filter(*transfer, target, filter), ZARNE_OK) << error;
    ASSERT_EQ(conn->push_filter(*transfer, std::move(filter)), ZARNE_OK) << error;
    // The protocol is known only after the TLS filter has been pushed. It must be h2 before the
    // next filter goes on: the offer also lists http/1.1, and a server that chose it would not
    // understand HTTP/2 frames.
    ASSERT_EQ(conn->alpn, "h2");
    // The earlier push moved the TLS filter out of this pointer, so it can be filled again here.
    ASSERT_EQ(zarn::http::make_http2_filter(*transfer, filter), ZARNE_OK);
    ASSERT_EQ(conn->push_filter(*transfer, std::move(filter)), ZARNE_OK) << error;
    EXPECT_TRUE(zarn::http::speaks_http2(conn->top()));
  }

  void open_upgrading(const std::string& name) {
    ASSERT_EQ(zarn::net::open_tcp(*transfer, "127.0.0.1", server->port(name), conn), ZARNE_OK);
    std::unique_ptr<zarn::net::Filter> filter;
    ASSERT_EQ(zarn::http::make_h2c_upgrade_filter(*transfer, filter), ZARNE_OK);
    ASSERT_EQ(conn->push_filter(*transfer, std::move(filter)), ZARNE_OK) << error;
    // Nothing has been sent yet, so the switch to HTTP/2 can only show after the first exchange().
    EXPECT_FALSE(zarn::http::speaks_http2(conn->top()));
  }

  // Sends `request` and reads until the response (or the connection) ends.
  std::string exchange(const std::string& request) {
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(conn->send_all(*transfer, request.data(), request.size()), ZARNE_OK) << error;
    std::string reply;
    std::string buffer(256 * 1024, '\0');
    for (;;) {
      size_t got = 0;
      ZARNcode rc = conn->recv_some(*transfer, buffer.data(), buffer.size(), got);
      EXPECT_EQ(rc, ZARNE_OK) << error;
      // A successful read of 0 bytes marks the end of one response. On HTTP/2 the connection stays
      // open after it, which lets a test call exchange() again.
      if (rc || got == 0) break;
      reply.append(buffer.data(), got);
    }
    return reply;
  }

  // `extra` must consist of whole field lines, each with its own CRLF, because the blank line that
  // ends the head is added straight after it.
  static std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n" + extra + "\r\n";
  }

  // The first blank line ends the head. A reply without one gives "", just as a reply with an
  // empty body does.
  static std::string body_of(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
  }

  zarn::Options opts;
  zarn::TransferInfo info;
  zarn::Caches caches;
  zarn::PauseState pause;
  std::unique_ptr<zarn::Transfer> transfer;
  std::unique_ptr<zarn::net::Connection> conn;
  char error[ZARN_ERROR_SIZE] = "";
};

TEST_F(Http2FilterTest, ResponsesComeBackInHttp11FormOverOneConnection) {
  open_h2();
  std::string first = exchange(get("/index.html"));
  // rfind with position 0 can match only at the very start, so this is a prefix test. HTTP/2
  // carries no reason phrase, hence the line end right after 200.
  EXPECT_EQ(first.rfind("HTTP/2 200\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("\r\ncontent-length: 15\r\n"), std::string::npos) << first;
  EXPECT_EQ(body_of(first), "hello over tls\n");

  std::string second = exchange(get("/whoami"));
  EXPECT_NE(second.find("proto=HTTP/2.0"), std::string::npos) << second;

  std::string missing = exchange(get("/missing-page"));
  EXPECT_EQ(missing.rfind("HTTP/2 404\r\n", 0), 0u) << missing;
  EXPECT_EQ(body_of(missing), "nothing here\n");

  // A HEAD answer has no body, and the next request still works.
  std::string head = exchange("HEAD /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(body_of(head), "");
  EXPECT_EQ(body_of(exchange(get("/second.txt"))), "second file\n");
}

TEST_F(Http2FilterTest, LargeBodiesArriveWhole) {
  open_h2();
  std::string body = body_of(exchange(get("/big.bin")));
  ASSERT_EQ(body.size(), kBigSize);
  // Byte i of the file is i % 256. The stride 4093 is odd, so the 769 samples run through all 256
  // values, and lost bytes show unless their number is a multiple of 256. The cast keeps values
  // from 128 up from turning negative where char is signed.
  for (size_t i = 0; i < body.size(); i += 4093)
    ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 256) << "at " << i;
}

TEST_F(Http2FilterTest, UploadsWithLengthAndChunkedFraming) {
  open_h2();
  // More than the 65535 bytes at which HTTP/2 flow control windows start by default, so the upload
  // has to go on across window updates.
  std::string payload(200000, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string with_length = "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                            std::to_string(payload.size()) + "\r\n\r\n" + payload;
  EXPECT_EQ(body_of(exchange(with_length)), payload);

  // HTTP/2 does not allow Transfer-Encoding, so the chunk framing must be taken off: the chunks of
  // 5 and 7 bytes come back as the 12 bytes "hello, world".
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n";
  EXPECT_EQ(body_of(exchange(chunked)), "hello, world");
}

TEST_F(Http2FilterTest, CleartextUpgradeSwitchesOrFallsBack) {
  open_upgrading("h2c");
  std::string upgraded = exchange(get("/index.html"));
  EXPECT_EQ(upgraded.rfind("HTTP/2 200\r\n", 0), 0u) << upgraded;
  EXPECT_EQ(body_of(upgraded), "hello over tls\n");
  EXPECT_TRUE(zarn::http::speaks_http2(conn->top()));
  EXPECT_EQ(body_of(exchange(get("/second.txt"))), "second file\n");

  // nginx ignores the upgrade: the HTTP/1.1 answer passes through as is.
  open_upgrading("plain");
  // Asking the server to close gives exchange() its end of input; on a kept-open HTTP/1.1
  // connection the next read could wait for bytes that do not come.
  std::string plain = exchange(get("/index.html", "Connection: close\r\n"));
  EXPECT_EQ(plain.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << plain;
  EXPECT_EQ(body_of(plain), "hello over tls\n");
  open_upgrading("plain");
  std::string asked = exchange(get("/whoami", "Connection: close\r\n"));
  EXPECT_EQ(asked.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << asked;
  EXPECT_FALSE(zarn::http::speaks_http2(conn->top()));
}

}  // namespace
