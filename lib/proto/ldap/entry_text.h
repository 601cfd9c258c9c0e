// Search results as text: per entry a "DN: <dn>" line, one tab-indented
// "<attribute>: <value>" line per value, and a blank line after the entry.
// A value that would not survive as a line of text (not UTF-8, control
// characters, blanks or a colon at its edges, or an attribute with the
// ";binary" option) is written base64-encoded after a double colon, as
// LDIF does: "<attribute>:: <base64>".
#pragma once

#include <string>
#include <string_view>

namespace zarn::ldap {

// Whether a value must be base64-encoded to be shown.
bool needs_base64(std::string_view attribute, std::string_view value);

// Appends the entry's first line.
void append_dn_line(std::string& out, std::string_view dn);
// Appends one attribute value line.
void append_value_line(std::string& out, std::string_view attribute, std::string_view value);
// Ends the entry.
inline void append_entry_end(std::string& out) { out += '\n'; }

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_utf8(std::string_view text);

}  // namespace zarn::ldap
