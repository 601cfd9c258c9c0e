#include "codegen/setopt.h"

#include <cctype>
#include <cstdarg>
#include <cstring>

#include "codegen/easysrc.h"

namespace zarntool {

const NameValuePair setopt_nv_ZARNPROXY[] = {
    {"ZARNPROXY_HTTP", 0},   {"ZARNPROXY_HTTP_1_0", 1}, {"ZARNPROXY_SOCKS4", 4},
    {"ZARNPROXY_SOCKS5", 5}, {"ZARNPROXY_SOCKS4A", 6},  {"ZARNPROXY_SOCKS5_HOSTNAME", 7},
    {nullptr, 0}};

const NameValuePair setopt_nv_ZARNAUTH[] = {
    {"ZARNAUTH_ANY", -17},          {"ZARNAUTH_ANYSAFE", -18}, {"ZARNAUTH_BASIC", 0x1},
    {"ZARNAUTH_DIGEST", 0x2},       {"ZARNAUTH_GSSNEGOTIATE", 0x4}, {"ZARNAUTH_NTLM", 0x8},
    {"ZARNAUTH_DIGEST_IE", 0x10},   {"ZARNAUTH_NTLM_WB", 0x20}, {"ZARNAUTH_ONLY", 2147483648L},
    {"ZARNAUTH_NONE", 0},           {nullptr, 0}};

const NameValuePair setopt_nv_ZARN_HTTP_VERSION[] = {
    {"ZARN_HTTP_VERSION_NONE", 0}, {"ZARN_HTTP_VERSION_1_0", 1}, {"ZARN_HTTP_VERSION_1_1", 2},
    {"ZARN_HTTP_VERSION_2_PRIOR_KNOWLEDGE", 5},
    {nullptr, 0}};

const NameValuePair setopt_nv_ZARN_SSLVERSION[] = {
    {"ZARN_SSLVERSION_DEFAULT", 0}, {"ZARN_SSLVERSION_TLSv1", 1},   {"ZARN_SSLVERSION_SSLv2", 2},
    {"ZARN_SSLVERSION_SSLv3", 3},   {"ZARN_SSLVERSION_TLSv1_0", 4}, {"ZARN_SSLVERSION_TLSv1_1", 5},
    {"ZARN_SSLVERSION_TLSv1_2", 6}, {"ZARN_SSLVERSION_TLSv1_3", 7}, {nullptr, 0}};

const NameValuePair setopt_nv_ZARN_TIMECOND[] = {
    {"ZARN_TIMECOND_IFMODSINCE", 1}, {"ZARN_TIMECOND_IFUNMODSINCE", 2},
    {"ZARN_TIMECOND_LASTMOD", 3},    {"ZARN_TIMECOND_NONE", 0},
    {nullptr, 0}};

const NameValuePair setopt_nv_ZARNFTPSSL_CCC[] = {
    {"ZARNFTPSSL_CCC_NONE", 0}, {"ZARNFTPSSL_CCC_PASSIVE", 1}, {"ZARNFTPSSL_CCC_ACTIVE", 2},
    {nullptr, 0}};

const NameValuePair setopt_nv_ZARNUSESSL[] = {
    {"ZARNUSESSL_NONE", 0},    {"ZARNUSESSL_TRY", 1}, {"ZARNUSESSL_CONTROL", 2},
    {"ZARNUSESSL_ALL", 3},     {nullptr, 0}};

const NameValuePair setopt_nv_ZARN_NETRC[] = {
    {"ZARN_NETRC_IGNORED", 0}, {"ZARN_NETRC_OPTIONAL", 1}, {"ZARN_NETRC_REQUIRED", 2},
    {nullptr, 0}};

const NameValuePair setopt_nv_ZARNPROTO[] = {
    {"ZARNPROTO_ALL", -1},          {"ZARNPROTO_DICT", 0x200},   {"ZARNPROTO_FILE", 0x400},
    {"ZARNPROTO_FTP", 0x4},         {"ZARNPROTO_FTPS", 0x8},     {"ZARNPROTO_GOPHER", 0x2000000},
    {"ZARNPROTO_HTTP", 0x1},        {"ZARNPROTO_HTTPS", 0x2},    {"ZARNPROTO_IMAP", 0x1000},
    {"ZARNPROTO_IMAPS", 0x2000},    {"ZARNPROTO_LDAP", 0x80},    {"ZARNPROTO_LDAPS", 0x100},
    {"ZARNPROTO_POP3", 0x4000},     {"ZARNPROTO_POP3S", 0x8000}, {"ZARNPROTO_RTSP", 0x40000},
    {"ZARNPROTO_SCP", 0x10},        {"ZARNPROTO_SFTP", 0x20},    {"ZARNPROTO_SMTP", 0x10000},
    {"ZARNPROTO_SMTPS", 0x20000},   {"ZARNPROTO_TELNET", 0x40},  {"ZARNPROTO_TFTP", 0x800},
    {nullptr, 0}};

const NameValuePair setopt_nv_nonzero_defaults[] = {
    {"ZARNOPT_SSL_VERIFYPEER", 1}, {"ZARNOPT_SSL_VERIFYHOST", 1},
    {"ZARNOPT_SSL_ENABLE_NPN", 1}, {"ZARNOPT_SSL_ENABLE_ALPN", 1},
    {nullptr, 0}};

namespace {

bool recording(const GlobalSettings* global) { return global && global->libzarn.has_value(); }

long default_of(const char* name) {
  for (const NameValuePair* nv = setopt_nv_nonzero_defaults; nv->name; ++nv)
    if (strcmp(nv->name, name) == 0) return nv->value;
  return 0;
}

// Shared tail of the flag and bit-mask recorders: one line per named part
// of `value`, then the unnamed remainder formatted by `remainder_line`.
template <typename Remainder>
int record_flag_lines(const char* name, const NameValuePair* table, unsigned long value,
                      Remainder remainder_line) {
  SList& code = easysrc_sections().code;
  char lead[80];
  snprintf(lead, sizeof(lead), "zarn_easy_setopt(hnd, %s, ", name);
  unsigned long rest = value;
  for (const NameValuePair* nv = table; nv->name; ++nv) {
    auto bits = static_cast<unsigned long>(nv->value);
    if ((rest & bits) != bits) continue;
    rest &= ~bits;
    int rc = easysrc_addf(code, "%s(long)%s%s", lead, nv->name, rest ? " |" : ");");
    if (rc != 0 || rest == 0) return rc;
    snprintf(lead, sizeof(lead), "%*s", static_cast<int>(strlen(lead)), "");
  }
  return remainder_line(code, lead, rest);
}

}  // namespace

std::string escape_string_literal(const char* text) {
  std::string out;
  out.reserve(strlen(text) * 4 + 1);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    switch (*p) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // "??/" and the other trigraphs are still read by C99 compilers.
      case '?': out += "\\?"; break;
      default:
        if (isprint(*p)) {
          out.push_back(static_cast<char>(*p));
        } else {
          char octal[5];
          snprintf(octal, sizeof(octal), "\\%03o", static_cast<unsigned>(*p));
          out += octal;
        }
    }
  }
  return out;
}

namespace {

// What a recording writes for one successful call. Every transfer sets well
// over a hundred options and most runs record nothing, so these stay out of
// line, away from the setters' own short paths.
[[gnu::cold, gnu::noinline]] int record_number(const char* name, long number) {
  if (number == default_of(name)) return 0;
  return easysrc_addf(easysrc_sections().code, "zarn_easy_setopt(hnd, %s, %ldL);", name, number);
}

[[gnu::cold, gnu::noinline]] int record_remark(const char* name, const char* remark) {
  return easysrc_addf(easysrc_sections().toohard, "%s set to a %s", name, remark);
}

[[gnu::cold, gnu::noinline]] int record_text(const char* name, const char* text) {
  return easysrc_addf(easysrc_sections().code, "zarn_easy_setopt(hnd, %s, \"%s\");", name,
                      escape_string_literal(text).c_str());
}

[[gnu::cold, gnu::noinline]] int record_offset(const char* name, zarn_off_t offset) {
  return easysrc_addf(easysrc_sections().code, "zarn_easy_setopt(hnd, %s, (zarn_off_t)%ld);",
                      name, static_cast<long>(offset));
}

// One call unless the option already holds the value.
template <typename Value>
ZARNcode set_unless_held(ZARN* handle, GlobalSettings* global, ZARNoption option, Value value,
                         uint64_t bits) {
  OptionShadow* shadow = setopt_shadow(global);
  if (shadow && shadow->holds(option, bits)) return ZARNE_OK;
  ZARNcode rc = zarn_easy_setopt(handle, option, value);
  if (shadow) shadow->remember(option, rc, bits);
  return rc;
}

ZARNcode set_number(ZARN* handle, GlobalSettings* global, ZARNoption option, long value) {
  return set_unless_held(handle, global, option, value, static_cast<uint64_t>(value));
}

}  // namespace

// While recording, the program written sets every option before every
// transfer, so this run makes every call too.
OptionShadow* setopt_shadow(GlobalSettings* global) {
  return global && !global->libzarn ? &global->option_shadow : nullptr;
}

int tool_setopt_long(ZARN* handle, GlobalSettings* global, const char* name, ZARNoption option,
                     long value) {
  ZARNcode rc = set_number(handle, global, option, value);
  if (rc != ZARNE_OK || !recording(global)) return rc;
  return record_number(name, value);
}

int tool_setopt_object(ZARN* handle, int is_text, GlobalSettings* global, const char* name,
                       ZARNoption option, const void* value) {
  OptionShadow* shadow = setopt_shadow(global);
  if (shadow && shadow->holds_object(option, value)) return ZARNE_OK;
  ZARNcode rc = zarn_easy_setopt(handle, option, value);
  if (shadow) shadow->remember_object(option, rc, value);
  if (rc != ZARNE_OK || !recording(global) || value == nullptr) return rc;
  if (!is_text) return record_remark(name, "objectpointer");
  return record_text(name, static_cast<const char*>(value));
}

int tool_setopt_function(ZARN* handle, GlobalSettings* global, const char* name,
                         ZARNoption option, void (*value)(void)) {
  ZARNcode rc = set_unless_held(handle, global, option, value,
                                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value)));
  if (rc != ZARNE_OK || !recording(global) || value == nullptr) return rc;
  return record_remark(name, "functionpointer");
}

int tool_setopt_offset(ZARN* handle, GlobalSettings* global, const char* name, ZARNoption option,
                       zarn_off_t value) {
  ZARNcode rc = set_unless_held(handle, global, option, value, static_cast<uint64_t>(value));
  if (rc != ZARNE_OK || !recording(global) || value == 0) return rc;
  return record_offset(name, value);
}

int tool_setopt(ZARN* handle, int is_text, GlobalSettings* global, const char* name,
                ZARNoption option, ...) {
  va_list args;
  va_start(args, option);
  int rc;
  if (option < ZARNOPTTYPE_OBJECTPOINT) {
    rc = tool_setopt_long(handle, global, name, option, va_arg(args, long));
  } else if (option < ZARNOPTTYPE_FUNCTIONPOINT) {
    rc = tool_setopt_object(handle, is_text, global, name, option, va_arg(args, void*));
  } else if (option < ZARNOPTTYPE_OFF_T) {
    using AnyFunction = void (*)(void);
    rc = tool_setopt_function(handle, global, name, option, va_arg(args, AnyFunction));
  } else {
    rc = tool_setopt_offset(handle, global, name, option, va_arg(args, zarn_off_t));
  }
  va_end(args);
  return rc;
}

int tool_setopt_enum(ZARN* handle, GlobalSettings* global, const char* name, ZARNoption option,
                     const NameValuePair* table, long value) {
  ZARNcode rc = set_number(handle, global, option, value);
  if (rc != ZARNE_OK || !recording(global) || value == 0) return rc;
  SList& code = easysrc_sections().code;
  for (const NameValuePair* nv = table; nv->name; ++nv)
    if (nv->value == value) return easysrc_addf(code, "zarn_easy_setopt(hnd, %s, (long)%s);", name, nv->name);
  return easysrc_addf(code, "zarn_easy_setopt(hnd, %s, %ldL);", name, value);
}

int tool_setopt_flags(ZARN* handle, GlobalSettings* global, const char* name, ZARNoption option,
                      const NameValuePair* table, long value) {
  ZARNcode rc = set_number(handle, global, option, value);
  if (rc != ZARNE_OK || !recording(global) || value == 0) return rc;
  return record_flag_lines(name, table, static_cast<unsigned long>(value),
                           [](SList& code, const char* lead, unsigned long rest) {
                             return easysrc_addf(code, "%s%ldL);", lead, static_cast<long>(rest));
                           });
}

int tool_setopt_bitmask(ZARN* handle, GlobalSettings* global, const char* name,
                        ZARNoption option, const NameValuePair* table, unsigned long value) {
  ZARNcode rc = set_number(handle, global, option, static_cast<long>(value));
  if (rc != ZARNE_OK || !recording(global) || value == 0) return rc;
  return record_flag_lines(name, table, value,
                           [](SList& code, const char* lead, unsigned long rest) {
                             return easysrc_addf(code, "%s%luUL);", lead, rest);
                           });
}

int tool_setopt_slist(ZARN* handle, GlobalSettings* global, const char* name, ZARNoption option,
                      zarn_slist* list) {
  ZARNcode rc = zarn_easy_setopt(handle, option, list);
  if (rc != ZARNE_OK || !recording(global) || !list) return rc;
  EasySrcSections& s = easysrc_sections();
  int n = ++easysrc_slist_count;
  int result;
  if ((result = easysrc_addf(s.decl, "struct zarn_slist *slist%d;", n)) != 0) return result;
  if ((result = easysrc_addf(s.data, "slist%d = NULL;", n)) != 0) return result;
  if ((result = easysrc_addf(s.clean, "zarn_slist_free_all(slist%d);", n)) != 0) return result;
  if ((result = easysrc_addf(s.clean, "slist%d = NULL;", n)) != 0) return result;
  for (const zarn_slist* node = list; node; node = node->next) {
    std::string escaped = escape_string_literal(node->data);
    result = easysrc_addf(s.data, "slist%d = zarn_slist_append(slist%d, \"%s\");", n, n,
                          escaped.c_str());
    if (result != 0) return result;
  }
  return easysrc_addf(s.code, "zarn_easy_setopt(hnd, %s, slist%d);", name, n);
}

namespace {

int record_form_part(SList& data, int n, const zarn_httppost* part) {
  int rc;
  if ((rc = easysrc_addf(data, "zarn_formadd(&post%d, &postend,", n)) != 0) return rc;
  // The name is escaped like every other text, so no field name can break
  // out of its string literal in the generated program.
  std::string part_name = escape_string_literal(part->name ? part->name : "");
  if ((rc = easysrc_addf(data, "             ZARNFORM_COPYNAME, \"%s\",", part_name.c_str())) != 0)
    return rc;
  for (const zarn_httppost* file = part; file; file = file->more) {
    std::string contents = escape_string_literal(file->contents ? file->contents : "");
    const char* kind = (file->flags & ZARN_HTTPPOST_FILENAME)   ? "ZARNFORM_FILE"
                       : (file->flags & ZARN_HTTPPOST_READFILE) ? "ZARNFORM_FILECONTENT"
                                                                : "ZARNFORM_COPYCONTENTS";
    if ((rc = easysrc_addf(data, "             %s, \"%s\",", kind, contents.c_str())) != 0)
      return rc;
    if (file->showfilename) {
      std::string shown = escape_string_literal(file->showfilename);
      if ((rc = easysrc_addf(data, "             ZARNFORM_FILENAME, \"%s\",", shown.c_str())) != 0)
        return rc;
    }
    if (file->contenttype) {
      std::string type = escape_string_literal(file->contenttype);
      if ((rc = easysrc_addf(data, "             ZARNFORM_CONTENTTYPE, \"%s\",", type.c_str())) != 0)
        return rc;
    }
  }
  return easysrc_add(data, "             ZARNFORM_END);");
}

}  // namespace

int tool_setopt_httppost(ZARN* handle, GlobalSettings* global, const char* name,
                         ZARNoption option, zarn_httppost* post) {
  ZARNcode rc = zarn_easy_setopt(handle, option, post);
  if (rc != ZARNE_OK || !recording(global) || !post) return rc;
  EasySrcSections& s = easysrc_sections();
  int n = ++easysrc_form_count;
  int result;
  if ((result = easysrc_addf(s.decl, "struct zarn_httppost *post%d;", n)) != 0) return result;
  if ((result = easysrc_addf(s.data, "post%d = NULL;", n)) != 0) return result;
  if ((result = easysrc_addf(s.clean, "zarn_formfree(post%d);", n)) != 0) return result;
  if ((result = easysrc_addf(s.clean, "post%d = NULL;", n)) != 0) return result;
  if (n == 1 && (result = easysrc_add(s.decl, "struct zarn_httppost *postend;")) != 0) return result;
  if ((result = easysrc_add(s.data, "postend = NULL;")) != 0) return result;
  for (const zarn_httppost* part = post; part; part = part->next)
    if ((result = record_form_part(s.data, n, part)) != 0) return result;
  return easysrc_addf(s.code, "zarn_easy_setopt(hnd, %s, post%d);", name, n);
}

}  // namespace zarntool
