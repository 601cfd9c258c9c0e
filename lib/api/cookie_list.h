// ZARNOPT_COOKIELIST: commands and cookie lines applied to the handle's
// cookie store at the moment the option is set.
#pragma once

#include <zarn/zarn.h>

struct Zarn_easy;

namespace zarn {

// "ALL" forgets every cookie, "SESS" the session cookies, "FLUSH" writes
// the jar, "RELOAD" reads the cookie file again; anything else is one
// cookie, as a "Set-Cookie:" header line or a Netscape-format line.
// ZARNE_BAD_FUNCTION_ARGUMENT for a line no cookie could be taken from;
// a jar or file that cannot be written or read gives that failure's code.
ZARNcode apply_cookie_list(Zarn_easy& handle, const char* text);

}  // namespace zarn
