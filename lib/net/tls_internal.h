// Pieces of the TLS filter shared between its source files: OpenSSL handle
// owners, the per-handle TLS state (built contexts and resumable sessions),
// and the steps that build a context and report a handshake.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/caches.h"
#include "net/tls.h"
#include "util/openssl_calls.h"  // last: the owners below call OpenSSL through the lazy table

namespace zarn::net::tls {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// Crypto engine chosen with ZARNOPT_SSLENGINE, held initialised for as long
// as a context built with it lives.
class EngineRef {
 public:
  EngineRef() = default;
  ~EngineRef();
  EngineRef(const EngineRef&) = delete;
  EngineRef& operator=(const EngineRef&) = delete;
  // Looks the engine up and initialises it; failf on failure.
  ZARNcode open(Transfer& t, const std::string& id, bool make_default);
  void* get() const { return engine_; }  // ENGINE*, kept opaque here

 private:
  void* engine_ = nullptr;
};

// A context built from one set of TLS options, reused by every connection
// made under the same settings.
struct Context {
  CtxPtr ctx;
  std::unique_ptr<EngineRef> engine;
  bool srp = false;  // TLS-SRP credentials configured
};

// What the handle (or a share object) keeps between performs. Locked on
// its own: a session ticket can arrive on any connection made under this
// state, which a shared connection cache may have handed to another thread.
class TlsState {
 public:
  static constexpr size_t kMaxSessions = 64;

  std::shared_ptr<Context> find_context(const std::string& key) const;
  // Keeps `context` unless another transfer kept one first; either way the
  // one kept is what to use.
  std::shared_ptr<Context> keep_context(const std::string& key, std::shared_ptr<Context> context);

  // Sessions are keyed by the TLS settings plus host and port, so a session
  // made without verification is never resumed by a verifying transfer.
  // Sets the session kept for `key` on `ssl`; false when there is none.
  bool resume_session(const std::string& key, SSL* ssl) const;
  void keep_session(const std::string& key, SSL_SESSION* session);  // takes the reference
  void forget_session(const std::string& key);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Context>> contexts_;
  std::map<std::string, SessionPtr> sessions_;
};

// The cache slot: filters share the state so a connection that outlives
// the slot (torn down later during handle cleanup) stays valid.
class TlsCacheSlot : public CacheSlot {
 public:
  std::shared_ptr<TlsState> state = std::make_shared<TlsState>();
};

// Builds a context from t.opts (versions, ciphers, trust, client identity,
// engine, SRP); failf with the precise code on a configuration error.
ZARNcode build_context(Transfer& t, std::shared_ptr<Context>& out);

// Loads the client certificate and key named by the options.
ZARNcode load_client_identity(Transfer& t, SSL_CTX* ctx, const EngineRef* engine);

// Sets TLS-SRP credentials; marks the context as SRP.
ZARNcode apply_srp(Transfer& t, Context& context);

// Writes the negotiated parameters and the server certificate as
// informational lines for the debug function.
void report_handshake(Transfer& t, SSL* ssl);

// The most recent OpenSSL error as text (and clears the queue); `fallback`
// when the queue is empty.
std::string last_openssl_error(const char* fallback);

// Case-insensitive ASCII equality, for option words like "PEM".
bool same_word(const std::string& a, const char* b);

}  // namespace zarn::net::tls
