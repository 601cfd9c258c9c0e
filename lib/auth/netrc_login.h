// The netrc step of a login, the same for every engine: the entry of the
// netrc file the options name, for a login that has no password yet.
#pragma once

#include <zarn/zarn.h>

#include <optional>
#include <string>

#include "util/netrc.h"

namespace zarn {
class Transfer;
}

namespace zarn::auth {

// Looks `host` up (with `user` when the login named one) when the options
// ask for netrc; `found` holds the entry that answered, if one did. A
// missing or malformed file fails only when netrc is required: a missing
// one with ZARNE_LOGIN_DENIED, a malformed one with ZARNE_READ_ERROR (the
// local file is at fault, not the server's verdict on a login).
ZARNcode netrc_entry(Transfer& t, const std::string& host, const std::string& user,
                     std::optional<NetrcCredentials>& found);

}  // namespace zarn::auth
