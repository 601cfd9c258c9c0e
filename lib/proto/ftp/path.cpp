/*
 * Cuts a URL path at its last slash into directory part and file name, then shapes the directory
 * part for the chosen method. Cutting works on the still-encoded text and decoding follows, so %2F
 * does not split a segment: with one change per segment, "/%2Fetc/x" gives the directory "/etc"
 * and the file "x". The type suffix has to come off first, or it would stay in the file name.
 */
#include "proto/ftp/path.h"

#include "util/strings.h"
#include "util/url.h"

namespace zarn::ftp {

namespace {

// Percent-decodes one piece; control characters that would end or split
// a command line are refused.
bool decode_piece(std::string_view piece, std::string& out, std::string& error) {
  if (!percent_decode(piece, out)) {
    error = "URL path has a malformed percent escape";
    return false;
  }
  // Checked after decoding, because "%0D%0A" only turns into a line end there.
  for (char c : out) {
    if (c == '\r' || c == '\n' || c == '\0') {
      error = "URL path holds an encoded CR, LF or NUL";
      return false;
    }
  }
  return true;
}

// Keeps empty pieces: "a//b" gives "a", "", "b", and empty text gives one empty piece, which is
// how "//x" still yields a change to "/".
std::vector<std::string_view> split_on_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

TypeCode strip_type_suffix(std::string& path) {
  const std::size_t at = path.rfind(';');
  // The suffix is seven characters long, so the last ';' must sit exactly there; otherwise the
  // path stays untouched.
  if (at == std::string::npos || path.size() != at + 7) return TypeCode::none;
  if (!istarts_with(std::string_view(path).substr(at), ";type=")) return TypeCode::none;
  TypeCode type;
  switch (ascii_tolower(path.back())) {
    case 'a': type = TypeCode::ascii; break;
    case 'i': type = TypeCode::image; break;
    case 'd': type = TypeCode::directory; break;
    default: return TypeCode::none;
  }
  path.erase(at);
  return type;
}

ZARNcode split_remote_path(std::string_view path, long method, RemotePath& out, std::string& error) {
  // This clears the type too, so a caller has to store the type code after the call.
  out = RemotePath{};
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::size_t last_slash = path.rfind('/');
  const std::string_view dir_part =
      last_slash == std::string_view::npos ? std::string_view() : path.substr(0, last_slash);
  const std::string_view file_part =
      last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);

  if (!decode_piece(file_part, out.file, error)) return ZARNE_URL_MALFORMAT;
  if (!decode_piece(dir_part, out.dir_text, error)) return ZARNE_URL_MALFORMAT;
  if (last_slash == std::string_view::npos) return ZARNE_OK;

  switch (method) {
    case ZARNFTPMETHOD_NOCWD:
      // The whole path goes on the command itself.
      if (!out.file.empty()) out.file = out.dir_text + "/" + out.file;
      break;
    case ZARNFTPMETHOD_SINGLECWD:
      // "//x" keeps its leading slash: the directory is absolute.
      out.dirs.push_back(out.dir_text.empty() ? std::string("/") : out.dir_text);
      break;
    default: {
      const auto parts = split_on_slash(dir_part);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty()) {
          // A leading empty segment ("//etc") starts at the root; others
          // ("a//b") say nothing.
          if (i == 0) out.dirs.emplace_back("/");
          continue;
        }
        std::string dir;
        if (!decode_piece(parts[i], dir, error)) return ZARNE_URL_MALFORMAT;
        out.dirs.push_back(std::move(dir));
      }
      break;
    }
  }
  return ZARNE_OK;
}

}  // namespace zarn::ftp
