// The one road by which options reach the library handle. Each call sets
// the option and, with --libzarn, records the same call as C source.
#pragma once

#include <string>

#include "core/settings.h"

namespace zarntool {

// One symbolic name of an option value; tables end with a null name.
struct NameValuePair {
  const char* name;
  long value;
};

extern const NameValuePair setopt_nv_ZARNPROXY[];
extern const NameValuePair setopt_nv_ZARNAUTH[];
extern const NameValuePair setopt_nv_ZARN_HTTP_VERSION[];
extern const NameValuePair setopt_nv_ZARN_SSLVERSION[];
extern const NameValuePair setopt_nv_ZARN_TIMECOND[];
extern const NameValuePair setopt_nv_ZARNFTPSSL_CCC[];
extern const NameValuePair setopt_nv_ZARNUSESSL[];
extern const NameValuePair setopt_nv_ZARN_NETRC[];
extern const NameValuePair setopt_nv_ZARNPROTO[];
extern const NameValuePair setopt_nv_nonzero_defaults[];

// `value` is a long below 10000, a pointer below 30000 (object, then
// function) and a zarn_off_t from 30000 on; `is_text` marks an object that
// is a NUL-terminated text.
int tool_setopt(ZARN* handle, int is_text, GlobalSettings* global, const char* name,
                ZARNoption option, ...);
// The record of what the handle's options hold, or none while recording
// (then every call must be made, and written down).
OptionShadow* setopt_shadow(GlobalSettings* global);

// The same for one kind of value each, without the argument list.
int tool_setopt_long(ZARN* handle, GlobalSettings* global, const char* name, ZARNoption option,
                     long value);
int tool_setopt_object(ZARN* handle, int is_text, GlobalSettings* global, const char* name,
                       ZARNoption option, const void* value);
int tool_setopt_function(ZARN* handle, GlobalSettings* global, const char* name,
                         ZARNoption option, void (*value)(void));
int tool_setopt_offset(ZARN* handle, GlobalSettings* global, const char* name, ZARNoption option,
                       zarn_off_t value);
int tool_setopt_enum(ZARN* handle, GlobalSettings* global, const char* name, ZARNoption option,
                     const NameValuePair* table, long value);
int tool_setopt_flags(ZARN* handle, GlobalSettings* global, const char* name, ZARNoption option,
                      const NameValuePair* table, long value);
int tool_setopt_bitmask(ZARN* handle, GlobalSettings* global, const char* name,
                        ZARNoption option, const NameValuePair* table, unsigned long value);
int tool_setopt_slist(ZARN* handle, GlobalSettings* global, const char* name, ZARNoption option,
                      zarn_slist* list);
int tool_setopt_httppost(ZARN* handle, GlobalSettings* global, const char* name,
                         ZARNoption option, zarn_httppost* post);

// C string-literal body for `text` (no surrounding quotes).
std::string escape_string_literal(const char* text);

}  // namespace zarntool
