// OpenLDAP's client library, opened the first time an LDAP URL is fetched:
// most runs never touch a directory, and linking libldap would cost each of
// them its loading and binding (and GnuTLS's, which it pulls in).
#pragma once

#include <ldap.h>
#include <openldap.h>

#include <string>

namespace zarn::ldap {

struct LdapApi {
  decltype(&::ldap_init_fd) init_fd = nullptr;
  decltype(&::ldap_set_option) set_option = nullptr;
  decltype(&::ldap_get_option) get_option = nullptr;
  decltype(&::ldap_install_tls) install_tls = nullptr;
  decltype(&::ldap_start_tls) start_tls = nullptr;
  decltype(&::ldap_sasl_bind) sasl_bind = nullptr;
  decltype(&::ldap_search_ext) search_ext = nullptr;
  decltype(&::ldap_result) result = nullptr;
  decltype(&::ldap_parse_result) parse_result = nullptr;
  decltype(&::ldap_msgtype) msgtype = nullptr;
  decltype(&::ldap_msgfree) msgfree = nullptr;
  decltype(&::ldap_get_dn) get_dn = nullptr;
  decltype(&::ldap_first_attribute) first_attribute = nullptr;
  decltype(&::ldap_next_attribute) next_attribute = nullptr;
  decltype(&::ldap_get_values_len) get_values_len = nullptr;
  decltype(&::ldap_value_free_len) value_free_len = nullptr;
  decltype(&::ldap_memfree) memfree = nullptr;
  decltype(&::ldap_unbind_ext) unbind_ext = nullptr;
  decltype(&::ldap_err2string) err2string = nullptr;
  decltype(&::ber_free) ber_free = nullptr;
  std::string unavailable;  // why it cannot be used; empty when loaded
};

const LdapApi& ldap_api();

}  // namespace zarn::ldap
