/*
 * Loads libldap and liblber on the first call and fills one table of function pointers that all
 * later callers share.
 */
#include "proto/ldap/ldap_api.h"

#include <mutex>

#include "util/lazy_library.h"

namespace zarn::ldap {

const LdapApi& ldap_api() {
  static std::once_flag once;
  static LdapApi api;
  // Concurrent first callers wait here until the table is complete. A failed load is remembered as
  // well and is not tried again.
  std::call_once(once, [] {
    LazyLibrary ldap("libldap-2.5.so.0");
    LazyLibrary lber("liblber-2.5.so.0");
    // The chain stops at the first symbol that cannot be bound, so the pointers after it stay
    // null. Callers must look at `unavailable` before using any of them.
    bool bound = ldap.open() && ldap.bind("ldap_init_fd", api.init_fd) &&
                 ldap.bind("ldap_set_option", api.set_option) &&
                 ldap.bind("ldap_get_option", api.get_option) &&
                 ldap.bind("ldap_install_tls", api.install_tls) &&
                 ldap.bind("ldap_start_tls", api.start_tls) &&
                 ldap.bind("ldap_sasl_bind", api.sasl_bind) &&
                 ldap.bind("ldap_search_ext", api.search_ext) &&
                 ldap.bind("ldap_result", api.result) &&
                 ldap.bind("ldap_parse_result", api.parse_result) &&
                 ldap.bind("ldap_msgtype", api.msgtype) && ldap.bind("ldap_msgfree", api.msgfree) &&
                 ldap.bind("ldap_get_dn", api.get_dn) &&
                 ldap.bind("ldap_first_attribute", api.first_attribute) &&
                 ldap.bind("ldap_next_attribute", api.next_attribute) &&
                 ldap.bind("ldap_get_values_len", api.get_values_len) &&
                 ldap.bind("ldap_value_free_len", api.value_free_len) &&
                 ldap.bind("ldap_memfree", api.memfree) &&
                 ldap.bind("ldap_unbind_ext", api.unbind_ext) &&
                 ldap.bind("ldap_err2string", api.err2string);
    if (!bound) {
      api.unavailable = ldap.error();
      return;
    }
    // ber_free comes from liblber, which is opened only after libldap has been bound completely.
    if (!(lber.open() && lber.bind("ber_free", api.ber_free))) api.unavailable = lber.error();
  });
  return api;
}

}  // namespace zarn::ldap
