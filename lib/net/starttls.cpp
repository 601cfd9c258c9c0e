/*
 * Decides from the use_ssl option whether a clear-text dialogue should move to TLS, and carries
 * out the switch or handles a refusal.
 */
#include "net/starttls.h"

#include "core/transfer.h"
#include "net/connector.h"

namespace zarn::net {

bool starttls_wanted(const Transfer& t) { return t.opts.use_ssl != ZARNUSESSL_NONE; }
// Relies on the numeric order of the levels: each one above ZARNUSESSL_TRY counts as required.
bool starttls_required(const Transfer& t) { return t.opts.use_ssl > ZARNUSESSL_TRY; }

std::string starttls_key(const Transfer& t) {
  // Without a wish for TLS the key is empty, so the TLS settings play no part in it.
  if (!starttls_wanted(t)) return {};
  return "starttls " + std::to_string(t.opts.use_ssl) + " " + tls_config_key(t.opts);
}

ZARNcode starttls_refused(Transfer& t, const std::string& why) {
  if (starttls_required(t))
    return t.failf(ZARNE_USE_SSL_FAILED, "TLS is required but the server did not agree to it: %s", why.c_str());
  t.infof("The server did not agree to TLS (%s); going on without it", why.c_str());
  return ZARNE_OK;
}

ZARNcode start_tls_after_reply(Transfer& t, Connection& conn, LineChannel& channel, const TlsTarget& target) {
  // This check must precede the handshake, while buffered bytes are still known to be clear text.
  if (size_t extra = channel.buffered()) {
    conn.keep_alive = false;
    return t.failf(ZARNE_WEIRD_SERVER_REPLY,
                   "The server sent %zu bytes after agreeing to TLS and before the handshake; "
                   "refusing them, since they may have been injected",
                   extra);
  }
  if (ZARNcode rc = start_tls(t, conn, target)) return rc;
  channel.rebind(conn);
  return ZARNE_OK;
}

}  // namespace zarn::net
