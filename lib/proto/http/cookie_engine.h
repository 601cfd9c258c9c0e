// The handle's cookie engine as HTTP requests see it: on when a cookie file
// or jar is named (or cookies were already stored), fed by Set-Cookie,
// asked for the Cookie header; the store writes the jar at clean-up.
#pragma once

#include <zarn/zarn.h>

#include <string>
#include <string_view>

namespace zarn {
class Transfer;
class CacheAccess;
}

namespace zarn::cookie {
class CookieStore;
}

namespace zarn::http {

using cookie::CookieStore;

// The store in `access` (the handle's, or a share's while it is locked)
// when the engine is on, with every named cookie file read; nullptr when
// the engine is off. A file that cannot be read is reported as an
// informational line and the engine stays on.
CookieStore* cookie_engine(Transfer& t, CacheAccess& access);

// "Cookie:" value for a request: the engine's matching cookies followed by
// ZARNOPT_COOKIE's text (unless `with_user_cookie` is false); empty when
// there are none.
std::string cookie_header_value(Transfer& t, std::string_view host, std::string_view path,
                                bool secure, bool with_user_cookie = true);

// Applies one Set-Cookie value received for a request to host/path.
void take_set_cookie(Transfer& t, std::string_view value, std::string_view host,
                     std::string_view path);

}  // namespace zarn::http
