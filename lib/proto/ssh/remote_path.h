// The file a scp:// or sftp:// URL names on the server.
#pragma once

#include <string>
#include <string_view>

namespace zarn::ssh {

struct RemotePath {
  std::string path;           // percent-decoded
  bool home_relative = false; // the URL began "/~/": path is inside the login directory
  bool directory = false;     // the URL ends in "/"
};

// Decodes a URL path. False, with `error`, for a malformed escape or an
// encoded NUL, which no remote file name can hold.
bool decode_remote_path(std::string_view url_path, RemotePath& out, std::string& error);

// The path to hand an SFTP server, given its name for the login directory.
std::string sftp_path(const RemotePath& remote, const std::string& home);

}  // namespace zarn::ssh
