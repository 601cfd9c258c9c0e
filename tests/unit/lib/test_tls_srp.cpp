// TLS-SRP through the public API against a small loopback SRP server built
// on OpenSSL's own server side (nginx has no SRP).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/srp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zarn/zarn.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Runs a small HTTPS server in its own thread and sends it requests through easy handles. The
// constructor turns these two constants into a salt and verifier, on_user() hands them to OpenSSL
// when a client names the user, and serve() handles one connection at a time until the destructor
// stops it. Client and server share nothing but the name and password, so a wrong value for either
// shows up as a failed handshake in the code fetch() returns.
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "correct horse";

// Serves SRP handshakes for one user; each accepted connection gets a tiny
// HTTP reply. Stops when the test ends.
class SrpServer {
 public:
  SrpServer() {
    const SRP_gN* gn = SRP_get_default_gN("2048");
    // The group belongs to OpenSSL, so its numbers are copied and the destructor frees the copies.
    N_ = BN_dup(gn->N);
    g_ = BN_dup(gn->g);
    // salt_ is still null, which makes OpenSSL create a random salt; it allocates the verifier
    // too.
    SRP_create_verifier_BN(kUser, kPassword, &salt_, &verifier_, N_, g_);
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The SRP cipher suites do not exist in TLS 1.3.
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "SRP");
    SSL_CTX_set_srp_username_callback(ctx_, &SrpServer::on_user);
    SSL_CTX_set_srp_cb_arg(ctx_, this);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind() picks a free one and getsockname() reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 4);
    // Started last, once everything serve() uses is ready and the socket is listening.
    thread_ = std::thread([this] { serve(); });
  }
  ~SrpServer() {
    // The thread must end before anything it uses is released. When idle, it sees the flag within
    // one 100 ms poll.
    stop_ = true;
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
    BN_free(salt_);
    BN_free(verifier_);
    BN_free(N_);
    BN_free(g_);
  }
  int port() const { return port_; }

 private:
  static int on_user(SSL* ssl, int* alert, void* arg) {
    auto* self = static_cast<SrpServer*>(arg);
    const char* user = SSL_get_srp_username(ssl);
    if (!user || std::string(user) != kUser) {
      *alert = SSL_AD_UNKNOWN_PSK_IDENTITY;
      return SSL3_AL_FATAL;
    }
    SSL_set_srp_server_param(ssl, self->N_, self->g_, self->salt_, self->verifier_, nullptr);
    return SSL_ERROR_NONE;
  }

  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // Blocking in accept() instead would leave the destructor waiting in join().
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // A client that falls silent holds the thread for at most 5 seconds per read.
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char request[2048];
        SSL_read(ssl, request, sizeof request);
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nsrp\n";
        SSL_write(ssl, reply, sizeof reply - 1);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      // SSL_set_fd() leaves the descriptor with the caller, so SSL_free() does not close it.
      close(fd);
    }
  }

  BIGNUM* N_ = nullptr;
  BIGNUM* g_ = nullptr;
  BIGNUM* salt_ = nullptr;
  BIGNUM* verifier_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

size_t keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

ZARNcode fetch(int port, const char* user, const char* password, std::string& body,
               std::string& error) {
  ZARN* h = zarn_easy_init();
  // The handle keeps a pointer to this buffer, so it is cleaned up before the function returns.
  char buffer[ZARN_ERROR_SIZE] = "";
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  zarn_easy_setopt(h, ZARNOPT_URL, url.c_str());
  zarn_easy_setopt(h, ZARNOPT_TLSAUTH_USERNAME, user);
  zarn_easy_setopt(h, ZARNOPT_TLSAUTH_PASSWORD, password);
  zarn_easy_setopt(h, ZARNOPT_TLSAUTH_TYPE, "SRP");
  zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, keep);
  zarn_easy_setopt(h, ZARNOPT_WRITEDATA, &body);
  zarn_easy_setopt(h, ZARNOPT_ERRORBUFFER, buffer);
  zarn_easy_setopt(h, ZARNOPT_TIMEOUT_MS, 10000L);
  ZARNcode rc = zarn_easy_perform(h);
  error = buffer;
  zarn_easy_cleanup(h);
  return rc;
}

TEST(TlsSrp, PasswordAuthenticatesWithoutCertificates) {
  zarn_global_init(ZARN_GLOBAL_ALL);
  SrpServer server;
  std::string body, error;
  EXPECT_EQ(fetch(server.port(), kUser, kPassword, body, error), ZARNE_OK) << error;
  EXPECT_EQ(body, "srp\n");
  // keep() appends, so the body is emptied here to show at the end that neither refused login
  // received any data.
  body.clear();
  EXPECT_EQ(fetch(server.port(), kUser, "wrong", body, error), ZARNE_SSL_CONNECT_ERROR);
  EXPECT_EQ(fetch(server.port(), "mallory", kPassword, body, error), ZARNE_SSL_CONNECT_ERROR);
  EXPECT_EQ(body, "");
}

}  // namespace
