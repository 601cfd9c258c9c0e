// Crypto engines (ZARNOPT_SSLENGINE, SSLENGINE_DEFAULT) and TLS-SRP
// (ZARNOPT_TLSAUTH_*). Both live on OpenSSL 3 interfaces marked deprecated
// that Debian's build still carries; they have no replacement for clients.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/ssl.h>

#include "core/options.h"
#include "core/transfer.h"
#include "net/tls_internal.h"
#include "util/openssl_calls.h"  // last: routes OpenSSL calls through the lazy table

namespace zarn::net::tls {

// Takes an OpenSSL engine into use for the lifetime of its EngineRef, and puts SRP credentials on
// a context that is still being built. build_context calls open only when an engine is configured,
// then apply_srp, then the version step, which reads the srp flag set here. The destructor gives
// back the two references open obtained, the one from ENGINE_init before the one from
// ENGINE_by_id, and does nothing if open never stored an engine.
EngineRef::~EngineRef() {
  if (!engine_) return;
  auto* e = static_cast<ENGINE*>(engine_);
  ENGINE_finish(e);
  ENGINE_free(e);
}

ZARNcode EngineRef::open(Transfer& t, const std::string& id, bool make_default) {
  ENGINE* e = ENGINE_by_id(id.c_str());
  if (!e) {
    // Called only to empty OpenSSL's error queue, so that no stale entry turns up in a later
    // message.
    last_openssl_error("");
    return t.failf(ZARNE_SSL_ENGINE_NOTFOUND, "crypto engine '%s' not found", id.c_str());
  }
  if (!ENGINE_init(e)) {
    ENGINE_free(e);
    return t.failf(ZARNE_SSL_ENGINE_INITFAILED, "cannot initialise crypto engine '%s': %s",
                   id.c_str(), last_openssl_error("refused").c_str());
  }
  // Stored before the default step: if that step fails, the destructor still releases both
  // references.
  engine_ = e;
  if (make_default && !ENGINE_set_default(e, ENGINE_METHOD_ALL))
    return t.failf(ZARNE_SSL_ENGINE_SETFAILED, "cannot make '%s' the default crypto engine: %s",
                   id.c_str(), last_openssl_error("refused").c_str());
  return ZARNE_OK;
}

ZARNcode apply_srp(Transfer& t, Context& context) {
  const Options& o = t.opts;
  // Without a user name SRP stays off, whatever the type and password options hold.
  if (!o.tlsauth_username || o.tlsauth_username->empty()) return ZARNE_OK;
  if (o.tlsauth_type && !o.tlsauth_type->empty() && !same_word(*o.tlsauth_type, "SRP"))
    return t.failf(ZARNE_NOT_BUILT_IN, "TLS authentication type '%s' is not supported",
                   o.tlsauth_type->c_str());
  if (!o.tlsauth_password)
    return t.failf(ZARNE_BAD_FUNCTION_ARGUMENT, "TLS-SRP user name given without a password");
  SSL_CTX* ctx = context.ctx.get();
  if (!SSL_CTX_set_srp_username(ctx, const_cast<char*>(o.tlsauth_username->c_str())) ||
      !SSL_CTX_set_srp_password(ctx, const_cast<char*>(o.tlsauth_password->c_str())))
    return t.failf(ZARNE_SSL_CONNECT_ERROR, "cannot set TLS-SRP credentials: %s",
                   last_openssl_error("refused").c_str());
  // Offer the SRP key exchange unless the caller chose ciphers.
  if (!o.ssl_cipher_list && !SSL_CTX_set_cipher_list(ctx, "SRP"))
    return t.failf(ZARNE_SSL_CIPHER, "this OpenSSL offers no SRP cipher: %s",
                   last_openssl_error("none").c_str());
  // Set only once the steps above succeeded; apply_versions then caps the connection at TLS 1.2.
  context.srp = true;
  return ZARNE_OK;
}

}  // namespace zarn::net::tls
