// Reading credentials from a netrc file.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

struct NetrcCredentials {
  std::string login;
  std::string password;
  bool has_login = false;
  bool has_password = false;
};

enum class NetrcStatus { found, not_found, file_missing, syntax_error };

// Finds the entry for `host` (the first "machine" entry naming it, or the
// "default" entry when none does). With `wanted_login` non-empty only an
// entry with that login counts. Passwords are only ever returned for the
// entry that matched the host.
NetrcStatus netrc_lookup(const std::string& path, std::string_view host,
                         std::string_view wanted_login, NetrcCredentials& out,
                         std::string& error);

// Parses netrc text; the file-reading lookup is a thin wrapper around it.
NetrcStatus netrc_lookup_text(std::string_view text, std::string_view host,
                              std::string_view wanted_login, NetrcCredentials& out,
                              std::string& error);

// $HOME/.netrc, or the password database's home when HOME is unset.
std::string netrc_default_path();

}  // namespace zarn
