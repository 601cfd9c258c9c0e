// The handle's cookie engine as HTTP requests see it: on when a cookie file
// or jar is named (or cookies were already stored), fed by Set-Cookie,
// asked for the Cookie header, and written to the jar at clean-up.
#pragma once

#include <zarn/zarn.h>

#include <string>
#include <string_view>

struct Zarn_easy;

namespace zarn {
class Transfer;
}

namespace zarn::http {

class CookieStore;

// The store when the engine is on, with every named cookie file read;
// nullptr when the engine is off. A file that cannot be read is reported
// as an informational line and the engine stays on.
CookieStore* cookie_engine(Transfer& t);

// "Cookie:" value for a request: the engine's matching cookies followed by
// ZARNOPT_COOKIE's text (unless `with_user_cookie` is false); empty when
// there are none.
std::string cookie_header_value(Transfer& t, std::string_view host, std::string_view path,
                                bool secure, bool with_user_cookie = true);

// Applies one Set-Cookie value received for a request to host/path.
void take_set_cookie(Transfer& t, std::string_view value, std::string_view host,
                     std::string_view path);

// Writes the jar named by ZARNOPT_COOKIEJAR, if any, now: on
// ZARNOPT_COOKIELIST "FLUSH". A failure is ZARNE_WRITE_ERROR with the file
// and the system's reason in `error`.
ZARNcode save_cookie_jar(Zarn_easy& handle, std::string& error);

// The same when the handle is cleaned up; a failure is printed on the
// handle's error stream, since there is nobody left to return it to.
void save_cookie_jar(Zarn_easy& handle);

}  // namespace zarn::http
