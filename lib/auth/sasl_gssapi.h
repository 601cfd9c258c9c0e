// The GSSAPI SASL mechanism (RFC 4752): Kerberos 5 through the GSS-API
// library, opened on first use like Negotiate's.
#pragma once

#include "auth/sasl.h"

#include <memory>
#include <string>

namespace zarn::auth {

// Null with `error` set when the GSS-API library cannot be loaded.
std::unique_ptr<SaslClient> make_gssapi_client(const SaslCredentials& credentials, std::string& error);

}  // namespace zarn::auth
