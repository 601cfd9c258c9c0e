// Building an SSL_CTX from the handle's TLS options, and the per-handle
// store of contexts and sessions.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstring>

#include "core/options.h"
#include "core/transfer.h"
#include "net/tls_internal.h"
#include "util/openssl_calls.h"  // last: routes OpenSSL calls through the lazy table

namespace zarn::net {

namespace {

// Debian's hashed directory of the system's trusted authorities.
constexpr const char* kSystemCaDir = "/etc/ssl/certs";
constexpr size_t kReadBufferBytes = 128 * 1024;

// Hex digest of a secret, so keys built from options never hold it in clear.
std::string digest_of(const std::string& secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(secret.data(), secret.size(), md, &length, EVP_sha256(), nullptr)) return "?";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

void add_field(std::string& key, const OptText& value) {
  key += value ? "+" + *value : "-";
  key += '\x1f';
}

void add_secret(std::string& key, const OptText& value) {
  key += value ? "+" + digest_of(*value) : "-";
  key += '\x1f';
}

}  // namespace

std::string tls_config_key(const Options& o) {
  std::string key = "tls";
  key += o.ssl_verifypeer ? 'P' : 'p';
  key += o.ssl_verifyhost ? 'H' : 'h';
  key += o.ssl_enable_alpn ? 'A' : 'a';
  key += o.sslengine_default ? 'E' : 'e';
  key += std::to_string(o.sslversion) + "/" + std::to_string(o.ssl_options);
  key += '\x1f';
  for (const OptText* text : {&o.cainfo, &o.capath, &o.crlfile, &o.sslcert, &o.sslcerttype,
                              &o.sslkey, &o.sslkeytype, &o.sslengine, &o.ssl_cipher_list,
                              &o.tlsauth_username, &o.tlsauth_type}) {
    add_field(key, *text);
  }
  add_secret(key, o.keypasswd);
  add_secret(key, o.tlsauth_password);
  return key;
}

namespace tls {

bool same_word(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

std::string last_openssl_error(const char* fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (!last) return fallback;
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  return text;
}

std::shared_ptr<Context> TlsState::find_context(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = contexts_.find(key);
  return found == contexts_.end() ? nullptr : found->second;
}

std::shared_ptr<Context> TlsState::keep_context(const std::string& key,
                                                std::shared_ptr<Context> context) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = contexts_.emplace(key, std::move(context));
  return it->second;
}

bool TlsState::resume_session(const std::string& key, SSL* ssl) const {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(key);
  if (found == sessions_.end()) return false;
  // Each connection resumes a copy of its own: a connection changes its
  // session as tickets arrive, and the one kept here may be resumed by
  // connections on other threads at the same time.
  SessionPtr copy(SSL_SESSION_dup(found->second.get()));
  return copy && SSL_set_session(ssl, copy.get()) == 1;
}

void TlsState::keep_session(const std::string& key, SSL_SESSION* session) {
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= kMaxSessions && !sessions_.count(key)) sessions_.erase(sessions_.begin());
  sessions_[key] = SessionPtr(session);
}

void TlsState::forget_session(const std::string& key) {
  std::lock_guard lock(mutex_);
  sessions_.erase(key);
}

namespace {

struct VersionRange {
  int min = 0;  // 0: OpenSSL's default
  int max = 0;
};

ZARNcode choose_versions(Transfer& t, VersionRange& range) {
  switch (t.opts.sslversion) {
    case ZARN_SSLVERSION_DEFAULT:
      return ZARNE_OK;
    case ZARN_SSLVERSION_TLSv1:
      range.min = TLS1_VERSION;
      return ZARNE_OK;
    case ZARN_SSLVERSION_TLSv1_0:
      range = {TLS1_VERSION, TLS1_VERSION};
      return ZARNE_OK;
    case ZARN_SSLVERSION_TLSv1_1:
      range = {TLS1_1_VERSION, TLS1_1_VERSION};
      return ZARNE_OK;
    case ZARN_SSLVERSION_TLSv1_2:
      range = {TLS1_2_VERSION, TLS1_2_VERSION};
      return ZARNE_OK;
    case ZARN_SSLVERSION_TLSv1_3:
      range.min = TLS1_3_VERSION;
      return ZARNE_OK;
    case ZARN_SSLVERSION_SSLv2:
    case ZARN_SSLVERSION_SSLv3:
      return t.failf(ZARNE_NOT_BUILT_IN, "%s is not available: this build's OpenSSL offers TLS only",
                     t.opts.sslversion == ZARN_SSLVERSION_SSLv2 ? "SSLv2" : "SSLv3");
    default:
      return t.failf(ZARNE_BAD_FUNCTION_ARGUMENT, "unknown TLS version choice %ld",
                     t.opts.sslversion);
  }
}

ZARNcode apply_versions(Transfer& t, SSL_CTX* ctx, bool srp) {
  VersionRange range;
  if (ZARNcode rc = choose_versions(t, range)) return rc;
  // SRP key exchange exists only up to TLS 1.2.
  if (srp && range.min > TLS1_2_VERSION)
    return t.failf(ZARNE_SSL_CONNECT_ERROR, "TLS-SRP needs TLS 1.2 or older; TLS 1.3 was demanded");
  if (srp && (range.max == 0 || range.max > TLS1_2_VERSION)) range.max = TLS1_2_VERSION;
  if (range.min && !SSL_CTX_set_min_proto_version(ctx, range.min))
    return t.failf(ZARNE_SSL_CONNECT_ERROR, "cannot set the lowest TLS version: %s",
                   last_openssl_error("refused").c_str());
  if (range.max && !SSL_CTX_set_max_proto_version(ctx, range.max))
    return t.failf(ZARNE_SSL_CONNECT_ERROR, "cannot set the highest TLS version: %s",
                   last_openssl_error("refused").c_str());
  // TLS 1.0 and 1.1 need the SHA-1 signatures that OpenSSL 3's default
  // security level refuses; only an explicit request for them lowers it.
  if (range.max && range.max < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  return ZARNE_OK;
}

// A list may mix TLS 1.3 suite names ("TLS_...") and older cipher names;
// OpenSSL takes them through two different calls.
ZARNcode apply_ciphers(Transfer& t, SSL_CTX* ctx, const std::string& list) {
  std::string suites13, older;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(":, ", start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    if (!name.empty()) {
      std::string& into = name.rfind("TLS_", 0) == 0 ? suites13 : older;
      if (!into.empty()) into += ':';
      into += name;
    }
    start = end + 1;
  }
  if (suites13.empty() && older.empty())
    return t.failf(ZARNE_SSL_CIPHER, "empty cipher list");
  if (!older.empty() && !SSL_CTX_set_cipher_list(ctx, older.c_str()))
    return t.failf(ZARNE_SSL_CIPHER, "no usable cipher in '%s': %s", older.c_str(),
                   last_openssl_error("unknown names").c_str());
  if (!suites13.empty() && !SSL_CTX_set_ciphersuites(ctx, suites13.c_str()))
    return t.failf(ZARNE_SSL_CIPHER, "no usable TLS 1.3 cipher suite in '%s': %s",
                   suites13.c_str(), last_openssl_error("unknown names").c_str());
  return ZARNE_OK;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ZARNcode apply_trust(Transfer& t, SSL_CTX* ctx) {
  const Options& o = t.opts;
  if (o.cainfo && !SSL_CTX_load_verify_file(ctx, o.cainfo->c_str()))
    return t.failf(ZARNE_SSL_CACERT_BADFILE, "cannot load CA certificates from '%s': %s",
                   o.cainfo->c_str(), last_openssl_error("no certificates found").c_str());
  if (o.capath) {
    if (!is_directory(*o.capath))
      return t.failf(ZARNE_SSL_CACERT_BADFILE, "CA directory '%s' is not a readable directory",
                     o.capath->c_str());
    if (!SSL_CTX_load_verify_dir(ctx, o.capath->c_str()))
      return t.failf(ZARNE_SSL_CACERT_BADFILE, "cannot use CA directory '%s': %s",
                     o.capath->c_str(), last_openssl_error("refused").c_str());
  }
  if (!o.cainfo && !o.capath && is_directory(kSystemCaDir)) {
    // Missing system store is not fatal here: verification then fails
    // with a clear "unable to get local issuer" on connect.
    SSL_CTX_load_verify_dir(ctx, kSystemCaDir);
    ERR_clear_error();
  }
  if (o.crlfile) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (!lookup || X509_load_crl_file(lookup, o.crlfile->c_str(), X509_FILETYPE_PEM) <= 0)
      return t.failf(ZARNE_SSL_CRL_BADFILE, "cannot load the CRL file '%s': %s",
                     o.crlfile->c_str(), last_openssl_error("no CRL found").c_str());
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  }
  return ZARNE_OK;
}

uint64_t protocol_options(const Options& o) {
  uint64_t bits = SSL_OP_ALL | SSL_OP_NO_COMPRESSION;
  // Without allow-beast, keep OpenSSL's empty-fragment defence for CBC
  // ciphers under TLS 1.0.
  if (!(o.ssl_options & ZARNSSLOPT_ALLOW_BEAST)) bits &= ~uint64_t(SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
  return bits;
}

}  // namespace

ZARNcode build_context(Transfer& t, std::shared_ptr<Context>& out) {
  auto context = std::make_shared<Context>();
  context->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!context->ctx) return t.failf(ZARNE_OUT_OF_MEMORY, "cannot create a TLS context");
  SSL_CTX* ctx = context->ctx.get();
  SSL_CTX_set_options(ctx, protocol_options(t.opts));
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // No read-ahead: it saves socket reads, but OpenSSL then moves the unread
  // tail of its buffer before every refill, which measured costlier in CPU
  // than the reads it saves (bench/tls_bench.py).
  SSL_CTX_set_read_ahead(ctx, 0);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadBufferBytes);
  // Sessions live in the handle's store (filled from the new-session
  // callback), not in OpenSSL's internal cache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);

  if (t.opts.sslengine) {
    context->engine = std::make_unique<EngineRef>();
    if (ZARNcode rc = context->engine->open(t, *t.opts.sslengine, t.opts.sslengine_default))
      return rc;
  }
  if (ZARNcode rc = apply_srp(t, *context)) return rc;
  if (ZARNcode rc = apply_versions(t, ctx, context->srp)) return rc;
  if (t.opts.ssl_cipher_list) {
    if (ZARNcode rc = apply_ciphers(t, ctx, *t.opts.ssl_cipher_list)) return rc;
  }
  if (ZARNcode rc = apply_trust(t, ctx)) return rc;
  if (ZARNcode rc = load_client_identity(t, ctx, context->engine.get())) return rc;
  out = std::move(context);
  return ZARNE_OK;
}

}  // namespace tls
}  // namespace zarn::net
