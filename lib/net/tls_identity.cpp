// The client's own certificate and key (ZARNOPT_SSLCERT, SSLKEY and their
// types, KEYPASSWD): PEM, DER and PKCS#12 files, or a key held by an engine.
#define OPENSSL_SUPPRESS_DEPRECATED  // ENGINE_load_private_key has no successor for engines
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/options.h"
#include "core/transfer.h"
#include "net/tls_internal.h"
#include "util/openssl_calls.h"  // last: routes OpenSSL calls through the lazy table

namespace zarn::net::tls {

namespace {

// Puts the client's certificate and private key on a context and confirms that they belong
// together. load_client_identity turns the option words into a FileKind, loads the certificate,
// then the key, and ends with the match check; a PKCS#12 bundle supplies both in one step. PEM
// loads get the pass phrase through a callback whose user data points into the transfer's options,
// so it is set before loading and cleared afterwards, while the PKCS#12 path reads the option
// directly.
enum class FileKind { pem, der, p12, engine, unknown };

// An absent or empty word gives the fallback, but an unrecognised one gives unknown, so a typo
// ends in an error from the loaders instead of being read as PEM.
FileKind kind_of(const OptText& word, FileKind fallback) {
  if (!word || word->empty()) return fallback;
  if (same_word(*word, "PEM")) return FileKind::pem;
  if (same_word(*word, "DER")) return FileKind::der;
  if (same_word(*word, "P12")) return FileKind::p12;
  if (same_word(*word, "ENG")) return FileKind::engine;
  return FileKind::unknown;
}

// Hands OpenSSL the configured pass phrase, or fails the decryption when
// there is none: a library must never prompt on the terminal.
int pass_phrase(char* buffer, int size, int /*rwflag*/, void* userdata) {
  const auto* pass = static_cast<const std::string*>(userdata);
  if (!pass || size <= 0) return 0;
  int length = static_cast<int>(pass->size());
  // The terminating zero needs a byte too: with a size of 1024, a phrase of 1023 bytes fits and
  // one of 1024 is refused, not cut short.
  if (length >= size) return 0;
  std::memcpy(buffer, pass->data(), static_cast<size_t>(length));
  buffer[length] = '\0';
  return length;
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Frees the certificates in the stack as well as the stack itself, so nothing may keep a bare
// pointer to one of them.
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// Reading the OpenSSL reason also empties the error queue, so call this straight after the failing
// step.
ZARNcode cert_error(Transfer& t, const std::string& file, const char* what) {
  return t.failf(ZARNE_SSL_CERTPROBLEM, "cannot use client certificate '%s' (%s): %s",
                 file.c_str(), what, last_openssl_error("unreadable").c_str());
}

ZARNcode key_error(Transfer& t, const std::string& file, const char* what) {
  return t.failf(ZARNE_SSL_CERTPROBLEM, "cannot use client key '%s' (%s): %s", file.c_str(), what,
                 last_openssl_error("unreadable").c_str());
}

// A PKCS#12 bundle carries certificate, key and chain together.
ZARNcode load_p12(Transfer& t, SSL_CTX* ctx, const std::string& file) {
  std::unique_ptr<FILE, FileCloser> in(fopen(file.c_str(), "rb"));
  if (!in)
    return t.failf(ZARNE_SSL_CERTPROBLEM, "cannot open client certificate '%s': %s", file.c_str(),
                   strerror(errno));
  std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12_fp(in.get(), nullptr));
  if (!p12) return cert_error(t, file, "not a PKCS#12 file");
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_chain = nullptr;
  // No configured pass phrase is tried as an empty one.
  const char* pass = t.opts.keypasswd ? t.opts.keypasswd->c_str() : "";
  if (!PKCS12_parse(p12.get(), pass, &raw_key, &raw_cert, &raw_chain))
    return cert_error(t, file, "PKCS#12 bundle not readable with the given pass phrase");
  // Owners take over the raw pointers before anything is checked, so each early return below frees
  // whatever the bundle contained.
  std::unique_ptr<EVP_PKEY, KeyFree> key(raw_key);
  std::unique_ptr<X509, X509Free> cert(raw_cert);
  std::unique_ptr<STACK_OF(X509), ChainFree> chain(raw_chain);
  // Parsing can succeed on a bundle that holds only one of the two, which leaves the other pointer
  // null.
  if (!cert || !key) return cert_error(t, file, "PKCS#12 bundle lacks a certificate or key");
  // The context takes its own references to the certificate and key, so the local owners can still
  // release theirs.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return cert_error(t, file, "P12");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return key_error(t, file, "P12");
  // The chain is null when the bundle has no extra certificates. This loop must follow
  // SSL_CTX_use_certificate, because chain certificates attach to the context's current
  // certificate; add1 takes a reference, so ChainFree stays correct.
  for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
    X509* extra = sk_X509_value(chain.get(), i);
    if (SSL_CTX_add1_chain_cert(ctx, extra) != 1) return cert_error(t, file, "P12 chain");
  }
  return ZARNE_OK;
}

ZARNcode load_certificate(Transfer& t, SSL_CTX* ctx, const std::string& file, FileKind kind) {
  switch (kind) {
    case FileKind::pem:
      // Takes the first certificate in the file as the client's own and the ones after it as its
      // chain; the DER case below loads a single certificate without a chain.
      if (SSL_CTX_use_certificate_chain_file(ctx, file.c_str()) != 1)
        return cert_error(t, file, "PEM");
      return ZARNE_OK;
    case FileKind::der:
      if (SSL_CTX_use_certificate_file(ctx, file.c_str(), SSL_FILETYPE_ASN1) != 1)
        return cert_error(t, file, "DER");
      return ZARNE_OK;
    case FileKind::p12:
      return load_p12(t, ctx, file);
    // Also reached for ENG, which is accepted for keys but not for certificates.
    default:
      return t.failf(ZARNE_SSL_CERTPROBLEM, "unknown client certificate type '%s'",
                     t.opts.sslcerttype ? t.opts.sslcerttype->c_str() : "");
  }
}

// Here id names a key inside the engine and is not a file path. The engine must already be open,
// which build_context ensures by opening it before it loads the identity.
ZARNcode load_engine_key(Transfer& t, SSL_CTX* ctx, const std::string& id,
                         const EngineRef* engine) {
  if (!engine || !engine->get())
    return t.failf(ZARNE_SSL_CERTPROBLEM, "client key type ENG needs a crypto engine (none set)");
  auto* e = static_cast<ENGINE*>(engine->get());
  std::unique_ptr<EVP_PKEY, KeyFree> key(ENGINE_load_private_key(e, id.c_str(), nullptr, nullptr));
  if (!key) return key_error(t, id, "engine key");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return key_error(t, id, "engine key");
  return ZARNE_OK;
}

ZARNcode load_key(Transfer& t, SSL_CTX* ctx, const std::string& file, FileKind kind,
                  const EngineRef* engine) {
  switch (kind) {
    case FileKind::pem:
      if (SSL_CTX_use_PrivateKey_file(ctx, file.c_str(), SSL_FILETYPE_PEM) != 1)
        return key_error(t, file, "PEM");
      return ZARNE_OK;
    case FileKind::der:
      if (SSL_CTX_use_PrivateKey_file(ctx, file.c_str(), SSL_FILETYPE_ASN1) != 1)
        return key_error(t, file, "DER");
      return ZARNE_OK;
    case FileKind::engine:
      return load_engine_key(t, ctx, file, engine);
    // P12 as a key type ends here too: a bundle is accepted only through the certificate option.
    default:
      return t.failf(ZARNE_SSL_CERTPROBLEM, "unknown client key type '%s'",
                     t.opts.sslkeytype ? t.opts.sslkeytype->c_str() : "");
  }
}

}  // namespace

ZARNcode load_client_identity(Transfer& t, SSL_CTX* ctx, const EngineRef* engine) {
  const Options& o = t.opts;
  // Without a certificate the key options are ignored and the client presents no identity.
  if (!o.sslcert || o.sslcert->empty()) return ZARNE_OK;
  SSL_CTX_set_default_passwd_cb(ctx, pass_phrase);
  SSL_CTX_set_default_passwd_cb_userdata(
      ctx, o.keypasswd ? const_cast<std::string*>(&*o.keypasswd) : nullptr);

  FileKind cert_kind = kind_of(o.sslcerttype, FileKind::pem);
  ZARNcode rc = load_certificate(t, ctx, *o.sslcert, cert_kind);
  // A PKCS#12 bundle already brought its key; otherwise the key file
  // defaults to the certificate file (a PEM holding both).
  if (rc == ZARNE_OK && cert_kind != FileKind::p12) {
    // The key type does not follow the certificate type: a DER certificate with no key type set
    // still has its key read as PEM.
    const std::string& key_file = o.sslkey && !o.sslkey->empty() ? *o.sslkey : *o.sslcert;
    rc = load_key(t, ctx, key_file, kind_of(o.sslkeytype, FileKind::pem), engine);
  }
  // The pass phrase is needed only while loading; drop the pointer to it.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  // Checked only after the pointer is cleared, so the failure path drops it as well.
  if (rc) return rc;
  if (SSL_CTX_check_private_key(ctx) != 1)
    return t.failf(ZARNE_SSL_CERTPROBLEM, "client key does not match certificate '%s': %s",
                   o.sslcert->c_str(), last_openssl_error("mismatch").c_str());
  return ZARNE_OK;
}

}  // namespace zarn::net::tls
