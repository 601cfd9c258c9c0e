/*
 * Splits a URL path into a decoded path and two flags, and later joins it to the login directory
 * for SFTP.
 */
#include "proto/ssh/remote_path.h"

#include "util/url.h"

namespace zarn::ssh {

bool decode_remote_path(std::string_view url_path, RemotePath& out, std::string& error) {
  out = RemotePath{};
  if (url_path.empty()) url_path = "/";
  std::string decoded;
  if (!percent_decode(url_path, decoded)) {
    error = "malformed percent escape in the path";
    return false;
  }
  if (decoded.find('\0') != std::string::npos) {
    error = "the path holds an encoded NUL byte";
    return false;
  }
  // back() is valid because an empty URL path became "/" above. Taken before the erase below,
  // which can empty the text.
  out.directory = decoded.back() == '/';
  if (decoded == "/~" || decoded.compare(0, 3, "/~/") == 0) {
    out.home_relative = true;
    // "/~" loses two characters and leaves an empty path; "/~/a" loses three and leaves "a".
    decoded.erase(0, decoded.size() > 2 ? 3 : 2);
  }
  out.path = std::move(decoded);
  return true;
}

std::string sftp_path(const RemotePath& remote, const std::string& home) {
  if (!remote.home_relative) return remote.path;
  if (remote.path.empty()) return home + "/";
  return home + (home.empty() || home.back() != '/' ? "/" : "") + remote.path;
}

}  // namespace zarn::ssh
