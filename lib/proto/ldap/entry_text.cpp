/*
 * Writes directory entries as lines of text, switching a value to base64 when it could not be read
 * back from a plain line. Both append functions decide on the encoding and leave the layout to
 * append_line(). No state is kept between calls, so the caller must write the DN line first, then
 * the values, then the entry end.
 */
#include "proto/ldap/entry_text.h"

#include "util/base64.h"
#include "util/strings.h"

namespace zarn::ldap {
namespace {

// Tabs and line breaks count as well. Bytes from 0x80 up pass here and are judged by is_utf8().
bool has_control_character(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// A leading blank, colon or '<' would be read back as LDIF syntax, and a
// trailing blank would be lost by anything that trims lines.
bool edges_are_ambiguous(std::string_view text) {
  if (text.empty()) return false;
  char first = text.front();
  return first == ' ' || first == ':' || first == '<' || text.back() == ' ';
}

bool is_binary_attribute(std::string_view attribute) {
  return iends_with(attribute, ";binary");
}

void append_line(std::string& out, std::string_view prefix, std::string_view name,
                 std::string_view value, bool encode) {
  out += prefix;
  out += name;
  if (encode) {
    out += ":: ";
    out += base64_encode(value.data(), value.size());
  } else {
    out += ": ";
    out += value;
  }
  out += '\n';
}

}  // namespace

bool is_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    unsigned code;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Catches what the lead byte alone cannot: e0 80 af decodes to 0x2f, an overlong '/', and ed
    // a0 80 to the surrogate 0xd800.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff))
      return false;
    i += length;
  }
  return true;
}

// For example, " x" is written as "IHg=", while an empty value stays plain unless the attribute
// ends in ";binary".
bool needs_base64(std::string_view attribute, std::string_view value) {
  return is_binary_attribute(attribute) || has_control_character(value) ||
         edges_are_ambiguous(value) || !is_utf8(value);
}

// Unlike values, a DN is not checked for ambiguous edges, so one with a leading blank stays plain.
void append_dn_line(std::string& out, std::string_view dn) {
  append_line(out, "", "DN", dn, has_control_character(dn) || !is_utf8(dn));
}

void append_value_line(std::string& out, std::string_view attribute, std::string_view value) {
  append_line(out, "\t", attribute, value, needs_base64(attribute, value));
}

}  // namespace zarn::ldap
