// LDAP and LDAPS: the search an RFC 4516 URL names, run through OpenLDAP's
// client library over a socket the connection service opened, written out
// as text entries (proto/ldap/entry_text.h).
#pragma once

#include "core/handler.h"

namespace zarn {

extern const ProtocolHandler ldap_handler;
extern const ProtocolHandler ldaps_handler;

}  // namespace zarn
