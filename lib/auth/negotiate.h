// Negotiate (SPNEGO) authentication over GSS-API: one security context per
// authenticated request, fed the server's tokens until it is established.
// The user's Kerberos ticket comes from the default credential cache.
#pragma once

#include <gssapi/gssapi.h>
#include <zarn/zarn.h>

#include <string>
#include <string_view>

namespace zarn::auth {

class NegotiateContext {
 public:
  // `host` names the server; the target is the service "HTTP@<host>".
  // `delegation` is a ZARNGSSAPI_DELEGATION_* value.
  NegotiateContext(std::string_view host, long delegation);
  ~NegotiateContext();
  NegotiateContext(const NegotiateContext&) = delete;
  NegotiateContext& operator=(const NegotiateContext&) = delete;

  // One round of the handshake. The first call starts the context (a server
  // token is not used then); later calls take the base64 token the server
  // sent after "Negotiate ". On success `out_header_value` is the whole
  // Authorization value "Negotiate <base64>", or empty once the context is
  // established and nothing is left to send. On failure `error` says why and
  // the context cannot be used again.
  ZARNcode step(std::string_view server_token_base64, std::string& out_header_value,
                std::string& error);

  // True once GSS-API reports the context established (the server proved
  // itself with its final token).
  bool complete() const { return complete_; }

  // The GSS-API request flags this context asks for.
  OM_uint32 request_flags() const { return request_flags_; }

 private:
  bool import_target(std::string& error);
  void release();

  std::string service_;
  OM_uint32 request_flags_;
  gss_name_t target_ = GSS_C_NO_NAME;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
  bool started_ = false;
  bool complete_ = false;
  bool failed_ = false;
};

}  // namespace zarn::auth
