// The TLS filter: a non-blocking OpenSSL client session on the connection's
// socket, with certificate and host-name verification, session resumption
// across performs, ALPN, and the handshake reported for -v.
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "core/options.h"
#include "core/transfer.h"
#include "net/connection.h"
#include "net/tls_internal.h"
#include "util/openssl_calls.h"  // last: routes OpenSSL calls through the lazy table

namespace zarn::net {

namespace {

using tls::last_openssl_error;

class TlsFilter;

// Index of the ex_data slot that leads OpenSSL callbacks back to the filter.
int filter_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int on_new_session(SSL* ssl, SSL_SESSION* session);
void on_tls_message(int write_p, int version, int content_type, const void* buf, size_t len,
                    SSL* ssl, void* arg);

// ALPN wants length-prefixed protocol names back to back.
std::string alpn_wire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

bool is_name_mismatch(long verify_result) {
  return verify_result == X509_V_ERR_HOSTNAME_MISMATCH ||
         verify_result == X509_V_ERR_IP_ADDRESS_MISMATCH;
}

class TlsFilter final : public Filter {
 public:
  TlsFilter(std::shared_ptr<tls::TlsState> state, std::shared_ptr<tls::Context> context,
            TlsTarget target, std::string session_key, const Options& options)
      : state_(std::move(state)),
        context_(std::move(context)),
        target_(std::move(target)),
        session_key_(std::move(session_key)),
        verify_peer_(options.ssl_verifypeer),
        verify_host_(options.ssl_verifyhost != 0),
        offer_alpn_(options.ssl_enable_alpn),
        cache_sessions_(options.ssl_sessionid_cache) {}

  ZARNcode connect(Transfer& t, Connection& conn) override;
  IoResult send(Transfer& t, const char* data, size_t length) override;
  IoResult recv(Transfer& t, char* buffer, size_t capacity) override;
  // Read-ahead may hold whole records the socket will not signal again.
  bool data_pending() const override {
    return ssl_ && (SSL_pending(ssl_.get()) > 0 || SSL_has_pending(ssl_.get()));
  }
  void shutdown() override;
  bool idle_input_is_harmless(Transfer& t) override;
  const char* name() const override { return "TLS"; }

  const std::string& alpn() const { return alpn_; }
  void set_read_ahead(bool on) {
    if (ssl_) SSL_set_read_ahead(ssl_.get(), on ? 1 : 0);
  }
  SSL* ssl() const { return ssl_.get(); }

  // From the new-session callback: keep a copy of the session for the next
  // perform. The store never shares a session object with a live
  // connection, which may be on another thread: what the store holds is
  // touched only under its lock.
  void keep_session(SSL_SESSION* session) {
    if (!cache_sessions_) return;
    if (SSL_SESSION* copy = SSL_SESSION_dup(session)) state_->keep_session(session_key_, copy);
  }
  Transfer* active() const { return active_; }

 private:
  ZARNcode prepare(Transfer& t, Connection& conn);
  ZARNcode prepare_verification(Transfer& t);
  ZARNcode resume_from_peer_connection(Transfer& t);
  ZARNcode handshake(Transfer& t, Connection& conn);
  ZARNcode handshake_failure(Transfer& t, int ssl_error);
  ZARNcode check_peer(Transfer& t);
  IoResult io_failure(Transfer& t, int ret, const char* what);

  std::shared_ptr<tls::TlsState> state_;
  std::shared_ptr<tls::Context> context_;
  TlsTarget target_;
  std::string session_key_;
  bool verify_peer_;
  bool verify_host_;
  bool offer_alpn_;
  bool cache_sessions_;
  tls::SslPtr ssl_;
  std::string alpn_;
  Transfer* active_ = nullptr;  // the transfer inside the current OpenSSL call
  bool shut_ = false;
};

// Remembers the transfer for OpenSSL's callbacks during one call.
class ActiveTransfer {
 public:
  ActiveTransfer(Transfer*& slot, Transfer& t) : slot_(slot) { slot_ = &t; }
  ~ActiveTransfer() { slot_ = nullptr; }
  ActiveTransfer(const ActiveTransfer&) = delete;
  ActiveTransfer& operator=(const ActiveTransfer&) = delete;

 private:
  Transfer*& slot_;
};

ZARNcode TlsFilter::prepare_verification(Transfer& t) {
  SSL* ssl = ssl_.get();
  SSL_set_verify(ssl, verify_peer_ ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (!verify_peer_ || !verify_host_) return ZARNE_OK;
  // The verifier checks the name as part of the chain, so a mismatch stops
  // the handshake before any request is sent.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = target_.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), 0);
  if (!ok)
    return t.failf(ZARNE_SSL_CONNECT_ERROR, "cannot check the certificate against '%s'",
                   target_.host.c_str());
  return ZARNE_OK;
}

ZARNcode TlsFilter::resume_from_peer_connection(Transfer& t) {
  if (!target_.session_from) return ZARNE_OK;
  const auto* other = dynamic_cast<const TlsFilter*>(target_.session_from);
  SSL_SESSION* session = other && other->ssl() ? SSL_get1_session(other->ssl()) : nullptr;
  if (!session) return ZARNE_OK;
  SSL_set_session(ssl_.get(), session);
  SSL_SESSION_free(session);
  t.infof("Resuming the TLS session of the connection it belongs to");
  return ZARNE_OK;
}

ZARNcode TlsFilter::prepare(Transfer& t, Connection& conn) {
  ssl_.reset(SSL_new(context_->ctx.get()));
  if (!ssl_) return t.failf(ZARNE_OUT_OF_MEMORY, "cannot create a TLS session");
  SSL* ssl = ssl_.get();
  SSL_set_ex_data(ssl, filter_index(), this);
  if (!SSL_set_fd(ssl, conn.fd()))
    return t.failf(ZARNE_SSL_CONNECT_ERROR, "cannot attach TLS to the socket: %s",
                   last_openssl_error("refused").c_str());
  if (!target_.host_is_ip && !target_.host.empty() &&
      !SSL_set_tlsext_host_name(ssl, target_.host.c_str()))
    return t.failf(ZARNE_SSL_CONNECT_ERROR, "cannot send the server name '%s': %s",
                   target_.host.c_str(), last_openssl_error("refused").c_str());
  if (ZARNcode rc = prepare_verification(t)) return rc;
  if (offer_alpn_ && !target_.alpn.empty()) {
    std::string wire = alpn_wire(target_.alpn);
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size())) != 0)
      return t.failf(ZARNE_SSL_CONNECT_ERROR, "cannot offer ALPN protocols");
    t.infof("ALPN: offering %s", join(target_.alpn).c_str());
  }
  if (ZARNcode rc = resume_from_peer_connection(t)) return rc;
  if (cache_sessions_ && !target_.session_from) {
    if (state_->resume_session(session_key_, ssl)) {
      t.infof("Trying to resume the TLS session from an earlier connection");
    }
  }
  if (t.opts.verbose) SSL_set_msg_callback(ssl, on_tls_message);
  return ZARNE_OK;
}

ZARNcode TlsFilter::connect(Transfer& t, Connection& conn) {
  ActiveTransfer guard(active_, t);
  ERR_clear_error();
  if (ZARNcode rc = prepare(t, conn)) return rc;
  t.infof("TLS handshake with %s port %d", target_.host.c_str(), target_.port);
  if (ZARNcode rc = handshake(t, conn)) return rc;
  if (ZARNcode rc = check_peer(t)) return rc;
  conn.tls_verify_result = t.info.ssl_verify_result;

  const unsigned char* chosen = nullptr;
  unsigned int chosen_length = 0;
  SSL_get0_alpn_selected(ssl_.get(), &chosen, &chosen_length);
  alpn_.assign(reinterpret_cast<const char*>(chosen), chosen_length);
  conn.alpn = alpn_;
  tls::report_handshake(t, ssl_.get());
  t.mark_appconnect();
  return ZARNE_OK;
}

ZARNcode TlsFilter::handshake(Transfer& t, Connection& conn) {
  for (;;) {
    int ret = SSL_connect(ssl_.get());
    if (ret == 1) return ZARNE_OK;
    int error = SSL_get_error(ssl_.get(), ret);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (ZARNcode rc = conn.wait_for(t, error == SSL_ERROR_WANT_READ,
                                      error == SSL_ERROR_WANT_WRITE))
        return rc;
      continue;
    }
    return handshake_failure(t, error);
  }
}

ZARNcode TlsFilter::handshake_failure(Transfer& t, int ssl_error) {
  long verify = SSL_get_verify_result(ssl_.get());
  t.info.ssl_verify_result = verify;
  state_->forget_session(session_key_);
  if (verify_peer_ && verify != X509_V_OK) {
    ERR_clear_error();
    if (is_name_mismatch(verify))
      return t.failf(ZARNE_PEER_FAILED_VERIFICATION,
                     "TLS: the server certificate does not name '%s' (%s)", target_.host.c_str(),
                     X509_verify_cert_error_string(verify));
    return t.failf(ZARNE_SSL_CACERT, "TLS certificate problem: %s",
                   X509_verify_cert_error_string(verify));
  }
  std::string reason;
  if (ssl_error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    reason = errno ? std::strerror(errno) : "connection closed by the server";
  else
    reason = last_openssl_error("unknown failure");
  return t.failf(ZARNE_SSL_CONNECT_ERROR, "TLS handshake with %s port %d failed: %s",
                 target_.host.c_str(), target_.port, reason.c_str());
}

// After the handshake: record the verifier's result and, when the chain was
// not checked but the name should be, check the name here.
ZARNcode TlsFilter::check_peer(Transfer& t) {
  long verify = SSL_get_verify_result(ssl_.get());
  t.info.ssl_verify_result = verify;
  std::unique_ptr<X509, void (*)(X509*)> cert(SSL_get1_peer_certificate(ssl_.get()), X509_free);
  if (!cert) {
    // Only an SRP key exchange authenticates a server without a certificate.
    if (verify_peer_ && !context_->srp)
      return t.failf(ZARNE_SSL_CACERT, "TLS: the server sent no certificate to verify");
    return ZARNE_OK;
  }
  if (verify_peer_) {
    t.infof("Server certificate verified");
    return ZARNE_OK;
  }
  if (verify != X509_V_OK)
    t.infof("Server certificate not verified (%s); continuing as asked",
            X509_verify_cert_error_string(verify));
  if (!verify_host_) return ZARNE_OK;
  int match = target_.host_is_ip
                  ? X509_check_ip_asc(cert.get(), target_.host.c_str(), 0)
                  : X509_check_host(cert.get(), target_.host.c_str(), 0,
                                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  if (match != 1)
    return t.failf(ZARNE_PEER_FAILED_VERIFICATION,
                   "TLS: the server certificate does not name '%s'", target_.host.c_str());
  return ZARNE_OK;
}

IoResult TlsFilter::io_failure(Transfer& t, int ret, const char* what) {
  int error = SSL_get_error(ssl_.get(), ret);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return {IoStatus::want_read, 0};
    case SSL_ERROR_WANT_WRITE:
      return {IoStatus::want_write, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {IoStatus::closed, 0};
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        if (errno == 0) {
          t.failf(what[0] == 'r' ? ZARNE_RECV_ERROR : ZARNE_SEND_ERROR,
                  "TLS %s failed: the connection closed without a TLS close", what);
        } else {
          t.failf(what[0] == 'r' ? ZARNE_RECV_ERROR : ZARNE_SEND_ERROR, "TLS %s failed: %s",
                  what, std::strerror(errno));
        }
        return {IoStatus::error, 0};
      }
      [[fallthrough]];
    default:
      // A peer that drops the connection without close_notify lands here
      // too: reported as a failure, so a cut-off body is never taken whole.
      t.failf(what[0] == 'r' ? ZARNE_RECV_ERROR : ZARNE_SEND_ERROR, "TLS %s failed: %s", what,
              last_openssl_error("unknown failure").c_str());
      return {IoStatus::error, 0};
  }
}

IoResult TlsFilter::send(Transfer& t, const char* data, size_t length) {
  ActiveTransfer guard(active_, t);
  if (length == 0) return {IoStatus::ok, 0};
  ERR_clear_error();
  errno = 0;
  size_t written = 0;
  int ret = SSL_write_ex(ssl_.get(), data, length, &written);
  if (ret == 1) return {IoStatus::ok, written};
  return io_failure(t, ret, "send");
}

IoResult TlsFilter::recv(Transfer& t, char* buffer, size_t capacity) {
  ActiveTransfer guard(active_, t);
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  int ret = SSL_read_ex(ssl_.get(), buffer, capacity, &got);
  if (ret != 1) return io_failure(t, ret, "receive");
  // Records already read ahead go up in the same call.
  while (got < capacity && SSL_has_pending(ssl_.get())) {
    size_t more = 0;
    if (SSL_read_ex(ssl_.get(), buffer + got, capacity - got, &more) != 1) {
      ERR_clear_error();  // the next call reports whatever stopped this one
      break;
    }
    got += more;
  }
  return {IoStatus::ok, got};
}

void TlsFilter::shutdown() {
  if (!ssl_ || shut_) return;
  shut_ = true;
  // One non-blocking attempt to send close_notify; the peer's reply is not
  // awaited.
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

// An idle TLS connection legitimately receives session tickets and the
// like; those are consumed here. Application data or an alert means the
// connection is no longer fit for a new request.
bool TlsFilter::idle_input_is_harmless(Transfer& t) {
  if (!ssl_ || shut_) return false;
  ActiveTransfer guard(active_, t);
  ERR_clear_error();
  char byte;
  size_t got = 0;
  int ret = SSL_peek_ex(ssl_.get(), &byte, 1, &got);
  int error = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ret);
  ERR_clear_error();
  return error == SSL_ERROR_WANT_READ;
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* filter = static_cast<TlsFilter*>(SSL_get_ex_data(ssl, filter_index()));
  if (!filter) return 0;
  filter->keep_session(session);
  return 0;  // OpenSSL drops its reference; the store took a copy
}

const char* content_name(int content_type) {
  switch (content_type) {
    case SSL3_RT_CHANGE_CIPHER_SPEC: return "change cipher spec";
    case SSL3_RT_ALERT: return "alert";
    case SSL3_RT_HANDSHAKE: return "handshake";
    case SSL3_RT_APPLICATION_DATA: return "application data";
    default: return nullptr;
  }
}

// TLS records for the trace: kinds 5 and 6 of the debug function.
void on_tls_message(int write_p, int /*version*/, int content_type, const void* buf, size_t len,
                    SSL* ssl, void* /*arg*/) {
  auto* filter = static_cast<TlsFilter*>(SSL_get_ex_data(ssl, filter_index()));
  Transfer* t = filter ? filter->active() : nullptr;
  if (!t || !content_name(content_type)) return;
  t->debug(write_p ? ZARNINFO_SSL_DATA_OUT : ZARNINFO_SSL_DATA_IN,
           static_cast<const char*>(buf), len);
}

ZARNcode context_for(Transfer& t, tls::TlsState& state, const std::string& key,
                     std::shared_ptr<tls::Context>& out) {
  out = state.find_context(key);
  if (out) return ZARNE_OK;
  if (ZARNcode rc = tls::build_context(t, out)) return rc;
  SSL_CTX_sess_set_new_cb(out->ctx.get(), on_new_session);
  out = state.keep_context(key, std::move(out));
  return ZARNE_OK;
}

}  // namespace

ZARNcode make_tls_filter(Transfer& t, const TlsTarget& target, std::unique_ptr<Filter>& out) {
  std::string why;
  if (!openssl_ready(why))
    return t.failf(ZARNE_SSL_CONNECT_ERROR, "TLS is not available: %s", why.c_str());
  // The state is shared by pointer and locks itself; the cache's lock is
  // only needed to find it.
  std::shared_ptr<tls::TlsState> state =
      t.shared_caches(ShareKind::tls_sessions).get<tls::TlsCacheSlot>().state;
  std::string key = tls_config_key(t.opts);
  std::shared_ptr<tls::Context> context;
  if (ZARNcode rc = context_for(t, *state, key, context)) return rc;
  std::string session_key = key + "|" + target.host + ":" + std::to_string(target.port);
  out = std::make_unique<TlsFilter>(std::move(state), std::move(context), target,
                                    std::move(session_key), t.opts);
  return ZARNE_OK;
}

void tls_read_ahead(Filter& filter, bool on) {
  if (auto* tls = dynamic_cast<TlsFilter*>(&filter)) tls->set_read_ahead(on);
}

std::string tls_negotiated_alpn(const Filter& filter) {
  const auto* tls = dynamic_cast<const TlsFilter*>(&filter);
  return tls ? tls->alpn() : std::string();
}

}  // namespace zarn::net
