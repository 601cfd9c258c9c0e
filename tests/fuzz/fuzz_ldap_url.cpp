// An LDAP URL's search part and the entry text: the input is read as a URL,
// and whatever it yields (and the raw input itself) is written as values.
#include <string>

#include "fuzz_input.h"
#include "proto/ldap/entry_text.h"
#include "proto/ldap/ldap_url.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = zarn_fuzz::as_text(data, size);
  std::string out;
  zarn::ldap::append_dn_line(out, text);
  zarn::ldap::append_value_line(out, "value", text);
  bool encoded = out.find(":: ") != std::string::npos;
  if (!encoded && !zarn::ldap::is_utf8(text)) __builtin_trap();

  zarn::Url url;
  std::string error;
  if (zarn::parse_url(text, url, error) != ZARNE_OK) return 0;
  zarn::ldap::SearchRequest request;
  if (zarn::ldap::parse_search_request(url, request, error) != ZARNE_OK) return 0;
  zarn::ldap::append_dn_line(out, request.base_dn);
  for (const std::string& attribute : request.attributes)
    zarn::ldap::append_value_line(out, attribute, request.filter);
  return 0;
}
