/*
 * Runs one directory search per transfer. The URL is parsed first, then a connection is leased and
 * a duplicate of its socket is given to libldap, and TLS, bind and search follow on that one
 * handle. Requests go out without waiting for their replies; await() polls libldap for them and
 * leaves the waiting to the transfer. The TLS handshake is the exception, since libldap blocks in
 * it, so it goes through run_blocking. Entries are turned into text and delivered one at a time,
 * and the first step that fails decides the code the transfer ends with.
 */
#include "proto/ldap/ldap.h"

#include <sys/socket.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "auth/authenticator.h"
#include "core/transfer.h"
#include "net/connector.h"
#include "proto/ldap/entry_text.h"
#include "proto/ldap/ldap_api.h"
#include "proto/ldap/ldap_url.h"

namespace zarn::ldap {
namespace {

// Unbinding also closes the socket the handle owns, so nobody else may close the duplicated
// descriptor once a handle exists. unique_ptr skips the deleter for null, so a run that ends
// before open_handle() succeeds unbinds nothing.
struct HandleCloser {
  void operator()(LDAP* ld) const { ldap_api().unbind_ext(ld, nullptr, nullptr); }
};
using Handle = std::unique_ptr<LDAP, HandleCloser>;

struct MessageFreer {
  void operator()(LDAPMessage* m) const { ldap_api().msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFreer>;

// Owns a string that libldap allocated and that must go back through its own memfree. A null
// pointer reads as an empty string, so callers can print the text without a check.
struct LdapText {
  char* text = nullptr;
  ~LdapText() {
    if (text) ldap_api().memfree(text);
  }
  const char* c_str() const { return text ? text : ""; }
};

int scope_value(Scope scope) {
  switch (scope) {
    case Scope::base: return LDAP_SCOPE_BASE;
    case Scope::one: return LDAP_SCOPE_ONELEVEL;
    case Scope::sub: return LDAP_SCOPE_SUBTREE;
  }
  // Reached only by a value outside the enumerators; it falls back to the narrowest search, the
  // base entry alone.
  return LDAP_SCOPE_BASE;
}

class Search {
 public:
  Search(const ProtocolHandler& handler, Transfer& t) : handler_(handler), t_(t), api_(ldap_api()) {}
  ZARNcode run();

 private:
  ZARNcode connect();
  ZARNcode open_handle();
  ZARNcode set_option(int option, const void* value, const char* what);
  ZARNcode set_tls_options();
  ZARNcode start_tls();
  ZARNcode install_tls();
  ZARNcode bind();
  ZARNcode search();
  ZARNcode write_entry(LDAPMessage* entry);
  ZARNcode await(int msgid, Message& out, ZARNcode failure, const char* what);
  int last_result_code();
  std::string diagnostic();
  void set_network_timeout();

  const ProtocolHandler& handler_;
  Transfer& t_;
  const LdapApi& api_;
  SearchRequest request_;
  net::Endpoint endpoint_;
  // Declared before ld_, so on destruction the handle is unbound first and the lease is released
  // after it.
  net::Lease lease_;
  Handle ld_;
  // Text of the entry being written. It is cleared and reused, so memory follows the largest entry
  // and not the size of the whole result.
  std::string out_;
};

ZARNcode Search::connect() {
  if (ZARNcode rc = net::endpoint_for(t_, handler_, endpoint_)) return rc;
  if (ZARNcode rc = net::acquire(t_, handler_, endpoint_, lease_)) return rc;
  // The library writes to the socket itself, past any layer of ours.
  if (!lease_->raw_socket_usable())
    return t_.failf(ZARNE_COULDNT_CONNECT, "libldap cannot talk through this connection's proxy layer");
  return ZARNE_OK;
}

// What `value` points at depends on the option: an int for numeric settings, the characters
// themselves for file names. A refusal ends the run, so a setting the caller asked for is not
// dropped silently.
ZARNcode Search::set_option(int option, const void* value, const char* what) {
  if (api_.set_option(ld_.get(), option, value) == LDAP_OPT_SUCCESS) return ZARNE_OK;
  return t_.failf(ZARNE_FAILED_INIT, "The LDAP library refused the %s setting", what);
}

int Search::last_result_code() {
  // Starts as a failure code, so that a lookup which fails itself cannot be taken for success.
  int code = LDAP_OTHER;
  api_.get_option(ld_.get(), LDAP_OPT_RESULT_CODE, &code);
  return code;
}

std::string Search::diagnostic() {
  LdapText text;
  // libldap returns an allocated copy here. The std::string is built from it before LdapText frees
  // it on return.
  api_.get_option(ld_.get(), LDAP_OPT_DIAGNOSTIC_MESSAGE, &text.text);
  return text.c_str();
}

// The library hands the connection to libldap, which owns a duplicate of
// the socket: unbinding closes that, the lease closes its own.
ZARNcode Search::open_handle() {
  int fd = ::dup(lease_->fd());
  if (fd < 0) return t_.failf(ZARNE_OUT_OF_MEMORY, "No descriptor left for the LDAP connection");
  // A colon in the host marks an IPv6 literal, which needs brackets in the URI so that its own
  // colons are not read as the start of the port.
  bool ipv6 = endpoint_.host.find(':') != std::string::npos;
  std::string uri = std::string(handler_.scheme) + "://" + (ipv6 ? "[" : "") + endpoint_.host +
                    (ipv6 ? "]" : "") + ":" + std::to_string(endpoint_.port);
  LDAP* raw = nullptr;
  int rc = api_.init_fd(fd, LDAP_PROTO_TCP, uri.c_str(), &raw);
  if (rc != LDAP_SUCCESS) {
    ::close(fd);
    return t_.failf(ZARNE_FAILED_INIT, "The LDAP library cannot take the connection: %s",
                    api_.err2string(rc));
  }
  // From here on the handle owns the duplicate, so the error returns below need no close().
  ld_.reset(raw);
  // This has to be set before any request: StartTLS is an LDAPv3 extended operation, and bind()
  // relies on version 3 when it skips the bind for an anonymous search.
  int version = LDAP_VERSION3;
  if (ZARNcode rc2 = set_option(LDAP_OPT_PROTOCOL_VERSION, &version, "protocol version")) return rc2;
  // With referrals on, libldap would follow them over connections it opens itself, outside the
  // lease and the transfer's route.
  return set_option(LDAP_OPT_REFERRALS, LDAP_OPT_OFF, "referral");
}

// libldap runs the TLS handshake itself and waits in poll on its own for
// it; the connect budget bounds that wait.
void Search::set_network_timeout() {
  // A negative budget means no limit, and libldap's own setting stays. Otherwise milliseconds are
  // split into seconds and microseconds: 2500 becomes 2 s and 500000 us. A budget of 0 is raised
  // to 1 ms, so a spent budget still goes in as a positive limit.
  long budget = t_.connect_budget_ms();
  if (budget < 0) return;
  timeval limit{budget / 1000, static_cast<suseconds_t>((budget % 1000) * 1000)};
  if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1000;
  api_.set_option(ld_.get(), LDAP_OPT_NETWORK_TIMEOUT, &limit);
}

// The options are set on this handle and not globally, so transfers with different certificates or
// checks do not disturb each other.
ZARNcode Search::set_tls_options() {
  const Options& o = t_.opts;
  int demand = o.ssl_verifypeer ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
  if (ZARNcode rc = set_option(LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, "certificate check")) return rc;
  struct {
    const OptText& value;
    int option;
    const char* what;
  } files[] = {
      {o.cainfo, LDAP_OPT_X_TLS_CACERTFILE, "CA file"},
      {o.capath, LDAP_OPT_X_TLS_CACERTDIR, "CA directory"},
      {o.crlfile, LDAP_OPT_X_TLS_CRLFILE, "CRL file"},
      {o.sslcert, LDAP_OPT_X_TLS_CERTFILE, "client certificate"},
      {o.sslkey, LDAP_OPT_X_TLS_KEYFILE, "client key"},
  };
  for (const auto& file : files) {
    // An option that was not given is left alone, and the library's default for it stays in force.
    if (!file.value) continue;
    if (ZARNcode rc = set_option(file.option, file.value->c_str(), file.what)) return rc;
  }
  // Must come last: NEWCTX builds the TLS context from the options set so far, and later changes
  // would not reach it. The value 0 asks for a client context.
  int client = 0;
  return set_option(LDAP_OPT_X_TLS_NEWCTX, &client, "TLS context");
}

ZARNcode Search::install_tls() {
  if (ZARNcode rc = set_tls_options()) return rc;
  set_network_timeout();
  // libldap's TLS handshake blocks by itself; in a multi it runs aside.
  int rc = LDAP_OTHER;
  // The second callback shuts down the lease's socket. The duplicate refers to the same socket, so
  // a handshake blocked on it wakes up with an error. The first callback writes to `rc` by
  // reference, so it must have finished before this function returns.
  if (ZARNcode wait = t_.run_blocking([&] { rc = api_.install_tls(ld_.get()); },
                                      [this] { ::shutdown(lease_->fd(), SHUT_RDWR); }))
    return wait;
  if (rc == LDAP_SUCCESS) {
    t_.mark_appconnect();
    return ZARNE_OK;
  }
  std::string why = diagnostic();
  if (why.empty()) why = api_.err2string(rc);
  // Tested before the wording below, so a timeout is not reported as a certificate problem.
  if (rc == LDAP_TIMEOUT) return t_.failf(ZARNE_OPERATION_TIMEDOUT, "LDAP TLS handshake timed out");
  // libldap tells a refused certificate from other handshake failures only
  // in words: its own host-name check says the name does not match, while
  // GnuTLS's verdict on the chain (and on the name, which GnuTLS checks
  // too) comes back as GnuTLS's text for a bare -1.
  if (t_.opts.ssl_verifypeer) {
    // The name check comes first because the two tests overlap: a text such as "hostname does not
    // match name in peer certificate" also contains "certificate" and would otherwise end up as an
    // untrusted chain.
    auto says = [&why](const char* words) { return why.find(words) != std::string::npos; };
    if (says("hostname") || says("does not match"))
      return t_.failf(ZARNE_PEER_FAILED_VERIFICATION,
                      "The LDAP server's certificate does not name %s (libldap: %s)",
                      endpoint_.host.c_str(), why.c_str());
    if (says("unknown error code") || says("certificate"))
      return t_.failf(ZARNE_SSL_CACERT,
                      "The LDAP server %s presented a certificate this client does not trust "
                      "for that name (libldap: %s)",
                      endpoint_.host.c_str(), why.c_str());
  }
  return t_.failf(ZARNE_SSL_CONNECT_ERROR, "LDAP TLS handshake with %s failed: %s",
                  endpoint_.host.c_str(), why.c_str());
}

ZARNcode Search::start_tls() {
  int msgid = 0;
  int rc = api_.start_tls(ld_.get(), nullptr, nullptr, &msgid);
  Message reply;
  // `rc` collects three outcomes in turn: whether the request could be sent, whether the reply
  // could be parsed, and the server's own result code. A reply carrying LDAP_PROTOCOL_ERROR parses
  // well, and `rc` then becomes that code.
  if (rc == LDAP_SUCCESS) {
    // A lost connection or a timeout ends the transfer here even with ZARNUSESSL_TRY; going on in
    // the clear is left for a StartTLS that was refused.
    if (ZARNcode wait = await(msgid, reply, ZARNE_USE_SSL_FAILED, "StartTLS")) return wait;
    char* text = nullptr;
    int result = LDAP_OTHER;
    // The final 0 keeps the reply alive for Message to free; with 1, libldap would free it too.
    rc = api_.parse_result(ld_.get(), reply.get(), &result, nullptr, &text, nullptr, nullptr, 0);
    LdapText owned{text};
    if (rc == LDAP_SUCCESS) rc = result;
  }
  // A failed handshake is returned as it is and does not reach the fallback below, because the
  // connection is no longer usable for plain LDAP.
  if (rc == LDAP_SUCCESS) return install_tls();
  if (t_.opts.use_ssl == ZARNUSESSL_TRY) {
    t_.infof("The LDAP server refused StartTLS (%s); going on without TLS", api_.err2string(rc));
    return ZARNE_OK;
  }
  return t_.failf(ZARNE_USE_SSL_FAILED, "The LDAP server refused StartTLS: %s", api_.err2string(rc));
}

// Waits for the next message of `msgid`. libldap is asked without
// blocking; the waiting is the transfer's, so time-outs, the progress
// function and pauses apply.
ZARNcode Search::await(int msgid, Message& out, ZARNcode failure, const char* what) {
  for (;;) {
    // A zero timeout makes the call a poll; a null pointer would block until a message came.
    timeval now{0, 0};
    LDAPMessage* raw = nullptr;
    // libldap is asked before the socket is waited on, since one read may have brought in several
    // messages. Those sit in its buffer, and waiting first could stall on a socket that has
    // nothing more to say.
    int rc = api_.result(ld_.get(), msgid, LDAP_MSG_ONE, &now, &raw);
    if (rc > 0) {
      out.reset(raw);
      return ZARNE_OK;
    }
    if (rc < 0) {
      // The call itself returns just -1; the actual reason is kept in the handle.
      int code = last_result_code();
      return t_.failf(code == LDAP_SERVER_DOWN ? ZARNE_RECV_ERROR : failure,
                      "LDAP %s failed: %s", what, api_.err2string(code));
    }
    if (ZARNcode wait = lease_->wait_for(t_, true, false)) return wait;
  }
}

ZARNcode Search::bind() {
  const Options& o = t_.opts;
  auth::Credentials credentials;
  // The option wins over the URL's user part, and the two are not mixed.
  if (o.userpwd)
    credentials = auth::parse_userpwd(*o.userpwd);
  else if (t_.url.has_user)
    credentials = {t_.url.user, t_.url.password, true};
  if (!credentials.present) return ZARNE_OK;  // anonymous: no bind needed in LDAPv3
  t_.infof("LDAP bind as %s", credentials.user.c_str());

  // Points into `credentials`, which must therefore outlive the bind call. The length is passed
  // along, so the password is not cut at a zero byte.
  berval password{static_cast<ber_len_t>(credentials.password.size()), credentials.password.data()};
  int msgid = 0;
  int rc = api_.sasl_bind(ld_.get(), credentials.user.c_str(), LDAP_SASL_SIMPLE, &password,
                          nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS)
    return t_.failf(ZARNE_LDAP_CANNOT_BIND, "LDAP bind as %s failed: %s", credentials.user.c_str(),
                    api_.err2string(rc));
  Message reply;
  if (ZARNcode wait = await(msgid, reply, ZARNE_LDAP_CANNOT_BIND, "bind")) return wait;
  int result = LDAP_OTHER;
  char* text = nullptr;
  rc = api_.parse_result(ld_.get(), reply.get(), &result, nullptr, &text, nullptr, nullptr, 0);
  LdapText server_text{text};
  // An unreadable reply counts as a refusal, with the parse error as its reason.
  if (rc != LDAP_SUCCESS) result = rc;
  if (result == LDAP_SUCCESS) return ZARNE_OK;
  std::string why = api_.err2string(result);
  if (server_text.text && *server_text.text) why += std::string(" (") + server_text.text + ")";
  return t_.failf(ZARNE_LDAP_CANNOT_BIND, "LDAP bind as %s refused: %s", credentials.user.c_str(),
                  why.c_str());
}

ZARNcode Search::write_entry(LDAPMessage* entry) {
  out_.clear();
  {
    LdapText dn{api_.get_dn(ld_.get(), entry)};
    append_dn_line(out_, dn.c_str());
  }
  // The cursor is created by first_attribute and moved on by next_attribute; it belongs to this
  // function and is freed after the loop.
  BerElement* ber = nullptr;
  for (char* name = api_.first_attribute(ld_.get(), entry, &ber); name;
       name = api_.next_attribute(ld_.get(), entry, ber)) {
    LdapText attribute{name};
    berval** values = api_.get_values_len(ld_.get(), entry, name);
    // The list ends with a null pointer and may itself be null, in which case the attribute writes
    // no line. Values go by length because they can be binary.
    for (berval** v = values; v && *v; ++v)
      append_value_line(out_, name, std::string_view((*v)->bv_val, (*v)->bv_len));
    if (values) api_.value_free_len(values);
  }
  // The 0 frees only the cursor and not the buffer behind it, which still belongs to the entry's
  // message.
  if (ber) api_.ber_free(ber, 0);
  append_entry_end(out_);
  return t_.deliver_body(out_.data(), out_.size());
}

ZARNcode Search::search() {
  std::vector<char*> attributes;
  // libldap wants a null-terminated array of char pointers. They point into request_, whose
  // strings must not change until the search has been sent.
  for (std::string& a : request_.attributes) attributes.push_back(a.data());
  attributes.push_back(nullptr);
  int msgid = 0;
  t_.mark_pretransfer();
  t_.infof("LDAP search under \"%s\" (scope %s) for %s", request_.base_dn.c_str(),
           scope_name(request_.scope), request_.filter.c_str());
  // The server is told how long the transfer may still take, so that it
  // gives up on its own rather than working for a client that has left.
  timeval limit{0, 0};
  // The limit is in whole seconds, with 0 meaning none, so the remaining time is rounded up and
  // kept at 1 or more: 2500 ms gives 3, 1 ms gives 1, and 0 ms gives 1 too. A negative value means
  // no deadline, and no limit is sent.
  if (long left = t_.time_left_ms(); left >= 0) limit.tv_sec = std::max(1L, (left + 999) / 1000);
  int rc = api_.search_ext(ld_.get(), request_.base_dn.c_str(), scope_value(request_.scope),
                           request_.filter.c_str(),
                           request_.attributes.empty() ? nullptr : attributes.data(), 0, nullptr,
                           nullptr, limit.tv_sec ? &limit : nullptr, 0, &msgid);
  if (rc != LDAP_SUCCESS)
    return t_.failf(ZARNE_LDAP_SEARCH_FAILED, "LDAP search failed: %s", api_.err2string(rc));
  bool first = true;
  for (;;) {
    Message message;
    if (ZARNcode wait = await(msgid, message, ZARNE_LDAP_SEARCH_FAILED, "search")) return wait;
    // Any first message counts, so a search that finds nothing still gets its time stamp from the
    // final result.
    if (first) t_.mark_starttransfer();
    first = false;
    int type = api_.msgtype(message.get());
    if (type == LDAP_RES_SEARCH_ENTRY) {
      if (ZARNcode wrc = write_entry(message.get())) return wrc;
      continue;
    }
    if (type == LDAP_RES_SEARCH_REFERENCE) {
      t_.infof("Skipping a search continuation reference");
      continue;
    }
    // Whatever is neither an entry nor a reference is taken as the final result and ends the loop.
    // Success without a single entry is still success.
    int result = LDAP_OTHER;
    char* text = nullptr;
    rc = api_.parse_result(ld_.get(), message.get(), &result, nullptr, &text, nullptr, nullptr, 0);
    LdapText server_text{text};
    if (rc != LDAP_SUCCESS) result = rc;
    if (result == LDAP_SUCCESS) return ZARNE_OK;
    // With a transfer timeout set, the server's time limit is reported as that timeout; without
    // one, it is an ordinary search failure.
    if (result == LDAP_TIMELIMIT_EXCEEDED && t_.opts.timeout_ms > 0) return t_.timeout_error();
    std::string why = api_.err2string(result);
    if (server_text.text && *server_text.text) why += std::string(" (") + server_text.text + ")";
    return t_.failf(ZARNE_LDAP_SEARCH_FAILED, "LDAP search failed: %s", why.c_str());
  }
}

ZARNcode Search::run() {
  // Must precede every library call, since the function pointers may be null when loading failed.
  if (!api_.unavailable.empty())
    return t_.failf(ZARNE_FAILED_INIT, "LDAP is not available: %s", api_.unavailable.c_str());
  std::string error;
  // Parsed before connecting, so a malformed URL costs no connection.
  if (ZARNcode rc = parse_search_request(t_.url, request_, error))
    return t_.failf(rc, "%s", error.c_str());
  if (ZARNcode rc = connect()) return rc;
  ZARNcode rc = open_handle();
  // LDAPS starts with the handshake; plain LDAP first asks for StartTLS, if the options want it.
  // Both come before bind(), so that the password travels inside TLS when there is any.
  if (!rc && handler_.protocol_bit == ZARNPROTO_LDAPS) rc = install_tls();
  else if (!rc && t_.opts.use_ssl != ZARNUSESSL_NONE) rc = start_tls();
  if (!rc) rc = bind();
  if (!rc) rc = search();
  // Unbinding comes first, while the connection is still open, because it sends the server a
  // farewell. After a failed open_handle() the handle is null and this does nothing.
  ld_.reset();
  // libldap may have read ahead and has said goodbye: nothing to reuse.
  lease_.discard();
  return rc;
}

ZARNcode perform(const ProtocolHandler& handler, Transfer& t) {
  Search search(handler, t);
  return search.run();
}

}  // namespace
}  // namespace zarn::ldap

namespace zarn {
// Both schemes share perform(); run() tells them apart by the protocol bit, and open_handle() puts
// the scheme's name into the URI.
const ProtocolHandler ldap_handler = {"ldap", ZARNPROTO_LDAP, 389, 0, ldap::perform, nullptr};
// libldap runs LDAPS's TLS itself over the plain connection.
const ProtocolHandler ldaps_handler = {"ldaps", ZARNPROTO_LDAPS, 636, 0, ldap::perform, nullptr};
}  // namespace zarn
