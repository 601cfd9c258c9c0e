/*
 * Reads a file or standard input in chunks, refusing content beyond the limit.
 */
#include "util/read_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace zarn {

namespace {
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
}  // namespace

ReadStatus read_whole_file(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  // Stays empty for standard input, which therefore is not closed on return.
  std::unique_ptr<FILE, FileCloser> owned;
  FILE* in = stdin;
  if (path != "-") {
    owned.reset(fopen(path.c_str(), "rb"));
    if (!owned) return errno == ENOENT ? ReadStatus::missing : ReadStatus::failed;
    in = owned.get();
  }
  char chunk[16384];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), in)) > 0) {
    // Checked before appending, so `out` never exceeds the limit; exactly `limit` bytes still
    // pass.
    if (out.size() + got > limit) return ReadStatus::too_large;
    out.append(chunk, got);
  }
  return ferror(in) ? ReadStatus::failed : ReadStatus::ok;
}

}  // namespace zarn
