// The search an LDAP URL names (RFC 4516):
//   ldap://host:port/dn?attributes?scope?filter?extensions
// Every part after the host is optional and percent-decoded; attributes and
// extensions are comma-separated lists whose commas inside a value arrive
// escaped as %2C.
#pragma once

#include <zarn/zarn.h>

#include <string>
#include <vector>

#include "util/url.h"

namespace zarn::ldap {

enum class Scope { base, one, sub };

struct Extension {
  std::string type;
  std::string value;
  bool has_value = false;
  bool critical = false;  // written with a leading '!'
};

struct SearchRequest {
  std::string base_dn;
  std::vector<std::string> attributes;  // empty: every user attribute
  Scope scope = Scope::base;
  std::string filter = "(objectClass=*)";
  std::vector<Extension> extensions;
};

// Reads the search out of a parsed URL's path and query. Fails with
// ZARNE_LDAP_INVALID_URL and a reason in `error` for a bad escape, an
// unknown scope, a part too many, or a critical extension this build does
// not implement (RFC 4516 requires refusing those).
ZARNcode parse_search_request(const Url& url, SearchRequest& out, std::string& error);

const char* scope_name(Scope scope);

}  // namespace zarn::ldap
