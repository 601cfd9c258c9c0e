// What -v shows about a finished handshake: version, cipher, ALPN and the
// server certificate's subject, issuer, validity and names.
#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include <string>

#include "core/transfer.h"
#include "net/tls_internal.h"
#include "util/openssl_calls.h"  // last: routes OpenSSL calls through the lazy table

namespace zarn::net::tls {

namespace {

// Turns the state of a completed handshake into informational lines, and does nothing unless the
// transfer is verbose. report_handshake reads the connection's parameters, then hands the peer
// certificate to report_certificate. The text helpers there share one pattern: print into a memory
// BIO, then let drain copy the result out before the BIO is freed.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The data pointer refers to the BIO's own buffer and has no terminating zero, hence the copy by
// length; an empty BIO gives an empty string.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string name_text(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || !name) return "";
  // Dropping ESC_MSB leaves bytes above 127 as they are, so UTF-8 names stay readable instead of
  // turning into hex escapes.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  return drain(bio.get());
}

std::string time_text(const ASN1_TIME* when) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || !when) return "";
  ASN1_TIME_print(bio.get(), when);
  return drain(bio.get());
}

std::string alt_names_text(X509* cert) {
  // The -1 starts the search at the first extension; a negative result means there is none to
  // print, and the caller then omits the names line.
  int index = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
  if (index < 0) return "";
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  X509V3_EXT_print(bio.get(), X509_get_ext(cert, index), 0, 0);
  return drain(bio.get());
}

void report_certificate(Transfer& t, X509* cert) {
  t.infof("Server certificate:");
  t.infof("  subject: %s", name_text(X509_get_subject_name(cert)).c_str());
  t.infof("  issuer: %s", name_text(X509_get_issuer_name(cert)).c_str());
  t.infof("  valid from: %s", time_text(X509_get0_notBefore(cert)).c_str());
  t.infof("  valid until: %s", time_text(X509_get0_notAfter(cert)).c_str());
  std::string names = alt_names_text(cert);
  if (!names.empty()) t.infof("  names: %s", names.c_str());
}

}  // namespace

void report_handshake(Transfer& t, SSL* ssl) {
  if (!t.opts.verbose) return;
  t.infof("TLS connection using %s, cipher %s", SSL_get_version(ssl),
          SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
  // The protocol name stays owned by the connection and is not zero-terminated, so it is printed
  // by length: "h2" comes with length 2. Length 0 means nothing was chosen.
  const unsigned char* alpn = nullptr;
  unsigned int alpn_length = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_length);
  if (alpn_length)
    t.infof("ALPN: server chose %.*s", static_cast<int>(alpn_length),
            reinterpret_cast<const char*>(alpn));
  else
    t.infof("ALPN: server chose no protocol");
  if (SSL_session_reused(ssl)) t.infof("TLS session resumed from an earlier connection");
  // get1 returns a reference of our own, which X509Free releases.
  std::unique_ptr<X509, X509Free> cert(SSL_get1_peer_certificate(ssl));
  if (cert)
    report_certificate(t, cert.get());
  else
    t.infof("Server sent no certificate");
}

}  // namespace zarn::net::tls
