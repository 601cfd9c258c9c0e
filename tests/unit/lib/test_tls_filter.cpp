// The TLS filter on a real TCP connection to nginx: verification outcomes
// and their codes, configuration errors, client certificates, protocol
// versions, ALPN and session resumption.
#include <gtest/gtest.h>
#include <zarn/zarn.h>

#include <memory>
#include <string>
#include <vector>

#include "core/caches.h"
#include "core/info.h"
#include "core/options.h"
#include "core/transfer.h"
#include "net/connect.h"
#include "net/tls_internal.h"
#include "net/tls.h"
#include "tls_test_server.h"

namespace {

using zarn::net::Connection;
using zarn::net::Filter;


// Each test sets fields in opts, calls handshake() and judges the result code, the error text,
// info and the trace. handshake() makes a new transfer and connection each time but leaves opts,
// caches and trace alone, so TLS sessions can carry over, and a test looking for a line from one
// handshake must clear the trace first. fetch() works on the connection left in conn and therefore
// needs a successful handshake before it. Tests that run through tables either set every option a
// row depends on or restore a saved copy of opts.
class TlsFilterTest : public zarn_test::TlsServerSuite {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so neither the lines below nor the
    // tests go through a null server.
    ASSERT_NE(server, nullptr);
    opts.cainfo = server->pki("ca.pem");
    opts.error_buffer = error;
    opts.verbose = true;
    opts.debug_function = &TlsFilterTest::collect;
    opts.debug_data = &trace;
  }

  // Static because it is passed as a plain function pointer; the trace string arrives through
  // debug_data. It keeps only informational text and appends by length, without relying on a
  // closing NUL.
  static int collect(ZARN*, zarn_infotype type, char* data, size_t size, void* user) {
    if (type == ZARNINFO_TEXT) static_cast<std::string*>(user)->append(data, size);
    return 0;
  }

  // Connects to the named server block and runs the TLS handshake.
  ZARNcode handshake(const std::string& name, const std::string& host = "localhost",
                     std::vector<std::string> alpn = {}) {
    // Cleared so that text left by an earlier handshake cannot pass for this one's.
    error[0] = '\0';
    info = zarn::TransferInfo{};
    transfer = std::make_unique<zarn::Transfer>(nullptr, opts, info, caches, pause, nullptr);
    conn.reset();
    // The code of the first step that fails is returned unchanged. If a later step fails, conn may
    // already hold an open TCP connection without TLS, so a result other than ZARNE_OK rules out
    // fetch().
    if (ZARNcode rc = zarn::net::open_tcp(*transfer, host, server->port(name), conn)) return rc;
    zarn::net::TlsTarget target{host, host != "localhost", server->port(name), std::move(alpn)};
    std::unique_ptr<Filter> filter;
    if (ZARNcode rc = zarn::net::make_tls_filter(*transfer, target, filter)) return rc;
    return conn->push_filter(*transfer, std::move(filter));
  }

  // One request on the established connection; the whole reply comes back.
  std::string fetch(const std::string& path) {
    // Connection: close makes the server end the stream after its reply, and that end, read as
    // zero bytes, is what stops the loop below.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(conn->send_all(*transfer, request.data(), request.size()), ZARNE_OK);
    std::string reply;
    char buffer[4096];
    for (;;) {
      size_t got = 0;
      ZARNcode rc = conn->recv_some(*transfer, buffer, sizeof buffer, got);
      EXPECT_EQ(rc, ZARNE_OK) << error;
      if (rc || got == 0) break;
      reply.append(buffer, got);
    }
    return reply;
  }

  zarn::Options opts;
  zarn::TransferInfo info;
  zarn::Caches caches;
  zarn::PauseState pause;
  std::unique_ptr<zarn::Transfer> transfer;
  std::unique_ptr<Connection> conn;
  char error[ZARN_ERROR_SIZE] = "";
  std::string trace;
};

TEST_F(TlsFilterTest, VerifiedConnectionCarriesRequestsAndReportsTheHandshake) {
  ASSERT_EQ(handshake("h1"), ZARNE_OK) << error;
  EXPECT_EQ(info.ssl_verify_result, 0);
  // info was reset at the start of handshake(), so a positive time must come from this connection.
  EXPECT_GT(info.appconnect_time, 0.0);
  std::string reply = fetch("/index.html");
  // rfind() with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("hello over tls"), std::string::npos);
  for (const char* line : {"TLS connection using TLSv1.3", "subject: CN = localhost, O = Zarn Tests",
                           "issuer: O = Zarn Tests, CN = Zarn Test CA", "valid until:",
                           "names: DNS:localhost, IP Address:127.0.0.1"})
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
}

TEST_F(TlsFilterTest, AlpnReportsWhatTheServerChose) {
  ASSERT_EQ(handshake("main", "localhost", {"h2", "http/1.1"}), ZARNE_OK) << error;
  EXPECT_EQ(zarn::net::tls_negotiated_alpn(conn->top()), "h2");
  EXPECT_EQ(conn->alpn, "h2");
  // The same offer goes to another server block and gets another answer, so the result reflects
  // the server's choice and not the first entry in our list.
  ASSERT_EQ(handshake("h1", "localhost", {"h2", "http/1.1"}), ZARNE_OK) << error;
  EXPECT_EQ(zarn::net::tls_negotiated_alpn(conn->top()), "http/1.1");
  // The list is still passed in, but with the option off nothing may be negotiated from it.
  opts.ssl_enable_alpn = false;
  ASSERT_EQ(handshake("main", "localhost", {"h2", "http/1.1"}), ZARNE_OK) << error;
  EXPECT_EQ(zarn::net::tls_negotiated_alpn(conn->top()), "");
}

struct VerifyCase {
  const char* label;
  const char* server;
  const char* host;
  bool use_ca;
  bool verify_peer;
  long verify_host;
  bool crl;
  ZARNcode expected;
  const char* message;  // part of the error text, when failing
};

TEST_F(TlsFilterTest, VerificationOutcomes) {
  // Rows are paired so that one switch explains the difference: the revoked certificate passes
  // until the CRL is loaded, and the wrong name passes once the host check is 0. Chain faults and
  // name faults have different codes, and the name is still checked when chain verification is
  // off.
  const VerifyCase cases[] = {
      {"trusted by CA file", "h1", "localhost", true, true, 2, false, ZARNE_OK, ""},
      {"IP address name", "h1", "127.0.0.1", true, true, 2, false, ZARNE_OK, ""},
      {"system store lacks test CA", "h1", "localhost", false, true, 2, false, ZARNE_SSL_CACERT,
       "unable to get local issuer certificate"},
      {"expired", "expired", "localhost", true, true, 2, false, ZARNE_SSL_CACERT, "expired"},
      {"wrong name", "wrongname", "localhost", true, true, 2, false,
       ZARNE_PEER_FAILED_VERIFICATION, "does not name 'localhost'"},
      {"wrong name, chain unchecked but name checked", "wrongname", "localhost", true, false, 2,
       false, ZARNE_PEER_FAILED_VERIFICATION, "does not name"},
      {"wrong name, all checks off", "wrongname", "localhost", false, false, 0, false, ZARNE_OK,
       ""},
      {"wrong name, only host check off", "wrongname", "localhost", true, true, 0, false, ZARNE_OK,
       ""},
      {"revoked without CRL", "revoked", "localhost", true, true, 2, false, ZARNE_OK, ""},
      {"revoked with CRL", "revoked", "localhost", true, true, 2, true, ZARNE_SSL_CACERT,
       "revoked"},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.label);
    // cainfo comes from SetUp() and crlfile may come from the row before, so both are cleared
    // before the row sets its own.
    opts.cainfo.reset();
    if (c.use_ca) opts.cainfo = server->pki("ca.pem");
    opts.ssl_verifypeer = c.verify_peer;
    opts.ssl_verifyhost = c.verify_host;
    opts.crlfile.reset();
    if (c.crl) opts.crlfile = server->pki("crl.pem");
    EXPECT_EQ(handshake(c.server, c.host), c.expected) << error;
    EXPECT_NE(std::string(error).find(c.message), std::string::npos) << error;
  }
}

TEST_F(TlsFilterTest, CaDirectoryIsUsed) {
  // SetUp() has set a CA file; with that removed, the directory has to supply the test CA.
  opts.cainfo.reset();
  opts.capath = server->pki("cadir");
  EXPECT_EQ(handshake("h1"), ZARNE_OK) << error;
  opts.capath = server->pki("ca.pem");  // a file, not a directory
  EXPECT_EQ(handshake("h1"), ZARNE_SSL_CACERT_BADFILE);
}

// A plain function pointer accepts the lambdas in the table only as long as they capture nothing,
// which is why the options and the server are parameters.
struct ConfigCase {
  const char* label;
  void (*apply)(zarn::Options&, const zarn_test::TlsTestServer&);
  ZARNcode expected;
};

TEST_F(TlsFilterTest, ConfigurationErrorsFailBeforeConnecting) {
  using O = zarn::Options;
  using S = zarn_test::TlsTestServer;
  const ConfigCase cases[] = {
      {"CA file missing", [](O& o, const S&) { o.cainfo = "/nonexistent/ca.pem"; },
       ZARNE_SSL_CACERT_BADFILE},
      {"CA file not PEM", [](O& o, const S& s) { o.cainfo = s.pki("client.der"); },
       ZARNE_SSL_CACERT_BADFILE},
      {"CRL file missing", [](O& o, const S&) { o.crlfile = "/nonexistent/crl.pem"; },
       ZARNE_SSL_CRL_BADFILE},
      {"cipher list unknown", [](O& o, const S&) { o.ssl_cipher_list = "NO-SUCH-CIPHER"; },
       ZARNE_SSL_CIPHER},
      {"SSLv3 asked", [](O& o, const S&) { o.sslversion = ZARN_SSLVERSION_SSLv3; },
       ZARNE_NOT_BUILT_IN},
      {"client cert missing", [](O& o, const S&) { o.sslcert = "/nonexistent/client.pem"; },
       ZARNE_SSL_CERTPROBLEM},
      {"encrypted key, no pass phrase",
       [](O& o, const S& s) {
         // OpenSSL's default is to ask for a missing pass phrase on the terminal; here the attempt
         // has to end in an error.
         o.sslcert = s.pki("client.pem");
         o.sslkey = s.pki("client-encrypted.key");
       },
       ZARNE_SSL_CERTPROBLEM},
      {"encrypted key, wrong pass phrase",
       [](O& o, const S& s) {
         o.sslcert = s.pki("client.pem");
         o.sslkey = s.pki("client-encrypted.key");
         o.keypasswd = "wrong";
       },
       ZARNE_SSL_CERTPROBLEM},
      {"key of another certificate",
       [](O& o, const S& s) {
         o.sslcert = s.pki("client.pem");
         o.sslkey = s.pki("server.key");
       },
       ZARNE_SSL_CERTPROBLEM},
      {"unknown certificate type",
       [](O& o, const S& s) {
         o.sslcert = s.pki("client.pem");
         o.sslcerttype = "XYZ";
       },
       ZARNE_SSL_CERTPROBLEM},
      {"engine unknown", [](O& o, const S&) { o.sslengine = "no-such-engine"; },
       ZARNE_SSL_ENGINE_NOTFOUND},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts from the working settings and ends by restoring them, so it contains a
    // single fault and the code can be traced to it.
    zarn::Options saved = opts;
    c.apply(opts, *server);
    EXPECT_EQ(handshake("h1"), c.expected);
    // handshake() emptied the buffer, so any text in it describes this row's failure.
    EXPECT_NE(error[0], '\0');
    opts = saved;
  }
}

TEST_F(TlsFilterTest, ClientCertificateFormats) {
  opts.sslcert.reset();
  // Without a certificate the handshake still succeeds and the refusal arrives as an HTTP 400. The
  // result of handshake() alone would therefore not show that a certificate was sent, and the rows
  // below read the reply too.
  ASSERT_EQ(handshake("clientauth"), ZARNE_OK) << error;
  EXPECT_NE(fetch("/whoami").find(" 400 "), std::string::npos);  // nginx wants a certificate

  // A null pointer leaves that option unset: the type falls back to its default, and without a key
  // the private key has to come from the certificate's own file.
  struct Identity {
    const char* label;
    const char* cert;
    const char* cert_type;
    const char* key;
    const char* key_type;
    bool pass;
  };
  const Identity identities[] = {
      {"PEM pair", "client.pem", nullptr, "client.key", nullptr, false},
      {"PEM with key inside", "client-combined.pem", "PEM", nullptr, nullptr, false},
      {"DER pair", "client.der", "DER", "client-key.der", "der", false},
      {"PKCS#12", "client.p12", "P12", nullptr, nullptr, true},
      {"encrypted PEM key", "client.pem", nullptr, "client-encrypted.key", "PEM", true},
  };
  for (const Identity& id : identities) {
    SCOPED_TRACE(id.label);
    // Without the restore, the DER key type would still be set when the PKCS#12 row runs.
    zarn::Options saved = opts;
    opts.sslcert = server->pki(id.cert);
    if (id.cert_type) opts.sslcerttype = id.cert_type;
    if (id.key) opts.sslkey = server->pki(id.key);
    if (id.key_type) opts.sslkeytype = id.key_type;
    if (id.pass) opts.keypasswd = "zarn-secret";
    ASSERT_EQ(handshake("clientauth"), ZARNE_OK) << error;
    std::string reply = fetch("/whoami");
    // Client authentication needs a signature by the private key, so the subject echoed by the
    // server shows that both certificate and key were loaded.
    EXPECT_NE(reply.find("client=O=Zarn Tests,CN=zarn client"), std::string::npos) << reply;
    opts = saved;
  }
}

TEST_F(TlsFilterTest, ProtocolVersions) {
  struct Case {
    const char* server;
    long version;
    ZARNcode expected;
    const char* negotiated;
  };
  // A minor version is exact here, not a minimum: TLSv1_2 fails against the tls13 block as well as
  // the tls10 one, while plain TLSv1 can reach 1.3. The comma in the expected text keeps "TLSv1,"
  // from matching TLSv1.1 or TLSv1.2.
  const Case cases[] = {
      {"tls12", ZARN_SSLVERSION_TLSv1_2, ZARNE_OK, "TLSv1.2,"},
      {"tls11", ZARN_SSLVERSION_TLSv1_1, ZARNE_OK, "TLSv1.1,"},
      {"tls10", ZARN_SSLVERSION_TLSv1_0, ZARNE_OK, "TLSv1,"},
      {"tls13", ZARN_SSLVERSION_TLSv1, ZARNE_OK, "TLSv1.3,"},
      {"tls13", ZARN_SSLVERSION_TLSv1_2, ZARNE_SSL_CONNECT_ERROR, nullptr},
      {"tls10", ZARN_SSLVERSION_TLSv1_2, ZARNE_SSL_CONNECT_ERROR, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " with " + std::to_string(c.version));
    opts.sslversion = c.version;
    trace.clear();
    EXPECT_EQ(handshake(c.server), c.expected) << error;
    if (c.negotiated) {
      EXPECT_NE(trace.find(std::string("using ") + c.negotiated), std::string::npos) << trace;
    }
  }
}

TEST_F(TlsFilterTest, CipherChoiceReachesTheServer) {
  opts.sslversion = ZARN_SSLVERSION_TLSv1_2;
  opts.ssl_cipher_list = "ECDHE-ECDSA-AES128-GCM-SHA256";
  ASSERT_EQ(handshake("tls12"), ZARNE_OK) << error;
  EXPECT_NE(trace.find("cipher ECDHE-ECDSA-AES128-GCM-SHA256"), std::string::npos) << trace;
  // OpenSSL configures TLS 1.3 suites separately from older ones, but both kinds of name come in
  // through this one option. The version pin is lifted too, since 1.2 could not use this suite.
  opts.ssl_cipher_list = "TLS_CHACHA20_POLY1305_SHA256";
  opts.sslversion = ZARN_SSLVERSION_DEFAULT;
  ASSERT_EQ(handshake("tls13"), ZARNE_OK) << error;
  EXPECT_NE(trace.find("cipher TLS_CHACHA20_POLY1305_SHA256"), std::string::npos) << trace;
}

TEST_F(TlsFilterTest, SessionsResumeAcrossConnectionsOnTheHandle) {
  const char* resumed = "TLS session resumed";
  ASSERT_EQ(handshake("h1"), ZARNE_OK) << error;
  fetch("/index.html");  // TLS 1.3 tickets arrive with the first reply
  EXPECT_EQ(trace.find(resumed), std::string::npos);
  trace.clear();
  // The first connection is gone by now; the session survives in caches, which belongs to the
  // fixture.
  ASSERT_EQ(handshake("h1"), ZARNE_OK) << error;
  EXPECT_NE(trace.find(resumed), std::string::npos) << trace;
  fetch("/index.html");

  // Other settings, other sessions: a session made with verification off
  // must not serve a verifying transfer, and the reverse.
  opts.ssl_verifypeer = false;
  trace.clear();
  ASSERT_EQ(handshake("h1"), ZARNE_OK) << error;
  EXPECT_EQ(trace.find(resumed), std::string::npos) << trace;
  fetch("/index.html");

  opts.ssl_verifypeer = true;
  opts.ssl_sessionid_cache = false;
  // Sessions stored by the earlier steps are thrown away as well. The next handshake is then the
  // only one that could supply a session, and the last one shows that it stored none.
  caches.drop<zarn::net::tls::TlsCacheSlot>();
  ASSERT_EQ(handshake("h1"), ZARNE_OK) << error;
  fetch("/index.html");
  trace.clear();
  ASSERT_EQ(handshake("h1"), ZARNE_OK) << error;
  EXPECT_EQ(trace.find(resumed), std::string::npos) << trace;
}

}  // namespace
