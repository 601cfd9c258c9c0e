/*
 * Asks the netrc file for a host's login and turns the lookup's status into a transfer result,
 * where ZARNE_OK does not mean an entry was found, so callers must check `found`.
 */
#include "auth/netrc_login.h"

#include "core/transfer.h"

namespace zarn::auth {

ZARNcode netrc_entry(Transfer& t, const std::string& host, const std::string& user,
                     std::optional<NetrcCredentials>& found) {
  // Clears an entry left from an earlier call, so every path without a match leaves it empty.
  found.reset();
  const Options& o = t.opts;
  if (o.netrc == ZARN_NETRC_IGNORED) return ZARNE_OK;
  const std::string path = o.netrc_file ? *o.netrc_file : netrc_default_path();
  const bool required = o.netrc == ZARN_NETRC_REQUIRED;
  NetrcCredentials entry;
  std::string error;
  switch (netrc_lookup(path, host, user, entry, error)) {
    case NetrcStatus::found:
      found = std::move(entry);
      return ZARNE_OK;
    case NetrcStatus::not_found:
      t.infof("No entry for %s in the netrc file", host.c_str());
      return ZARNE_OK;
    case NetrcStatus::file_missing:
      if (!required) return ZARNE_OK;
      return t.failf(ZARNE_LOGIN_DENIED, "Cannot read the netrc file %s", path.c_str());
    case NetrcStatus::syntax_error:
      // With optional netrc a malformed file is only logged and the transfer goes on.
      if (!required) {
        t.infof("Ignoring the netrc file %s: %s", path.c_str(), error.c_str());
        return ZARNE_OK;
      }
      return t.failf(ZARNE_READ_ERROR, "The netrc file %s is malformed: %s", path.c_str(),
                     error.c_str());
  }
  return ZARNE_OK;
}

}  // namespace zarn::auth
