#include "util/write_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zarn {

bool replace_file(const std::string& path, const std::string& text, std::string& error) {
  if (path == "-") {
    if (fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0)
      return true;
    error = "failed writing to standard output";
    return false;
  }
  // A device, pipe or link is written through: renaming a new file over it
  // would replace the device or the link itself.
  struct stat st {};
  bool regular = lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
  std::string temp = regular ? path + ".tmp-" + std::to_string(getpid()) : path;
  FILE* f = fopen(temp.c_str(), "wb");
  if (!f) {
    error = strerror(errno);
    return false;
  }
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (fflush(f) == 0) && ok;
  if (regular) ok = (fsync(fileno(f)) == 0) && ok;
  ok = (fclose(f) == 0) && ok;
  if (!ok || (regular && rename(temp.c_str(), path.c_str()) != 0)) {
    error = strerror(errno);
    if (regular) unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace zarn
