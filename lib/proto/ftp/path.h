// Turning an ftp:// URL's path into the directory changes and the file
// name the dialogue uses, for each of the three directory methods.
#pragma once

#include <zarn/zarn.h>

#include <string>
#include <string_view>
#include <vector>

namespace zarn::ftp {

// What ";type=X" at the end of the path asks for.
enum class TypeCode { none, ascii, image, directory };

struct RemotePath {
  std::vector<std::string> dirs;  // CWD arguments in order; "/" for an absolute start
  std::string file;               // empty: the URL names a directory
  TypeCode type = TypeCode::none;
  // The decoded directory part as one text (what the entry path keys on).
  std::string dir_text;
};

// Removes a ";type=a", ";type=i" or ";type=d" suffix (any letter case)
// from `path` and says which one it was.
TypeCode strip_type_suffix(std::string& path);

// `path` is the URL path as written, starting with "/" (the separator after
// the host). `method` is ZARNFTPMETHOD_*. Fails with ZARNE_URL_MALFORMAT
// (with a reason in `error`) for a bad escape or an encoded CR, LF or NUL.
ZARNcode split_remote_path(std::string_view path, long method, RemotePath& out, std::string& error);

}  // namespace zarn::ftp
