/*
 * Creates the directories that lead to an output file, outermost first. The path is split at its
 * slashes and rebuilt one component at a time, and each prefix that does not exist yet is made.
 * The last component counts as the file name and is not created. The first mkdir failure is
 * reported and ends the walk, leaving the directories made before it.
 */
#include "transfer/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "libzarn/zarn_api.h"

namespace zarntool {

namespace {

void report_mkdir_failure(FILE* errors, const std::string& dir, int error) {
  const char* format;
  switch (error) {
    case EACCES: format = "You don't have permission to create %s.\n"; break;
    case ENOSPC: format = "No space left on the file system that will contain the directory %s.\n"; break;
    case EROFS: format = "%s resides on a read-only file system.\n"; break;
#ifdef EDQUOT
    case EDQUOT: format = "Cannot create directory %s because you exceeded your quota.\n"; break;
#endif
    case ENAMETOOLONG: format = "The directory name %s is too long.\n"; break;
    default: format = "Error creating directory %s.\n"; break;
  }
  zarn_mfprintf(errors, format, dir.c_str());
}

// Empty pieces are dropped, so "/a//b/c" gives a, b, c. The leading slash is lost too; the caller
// puts it back from the full path.
std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts;
}

}  // namespace

int create_dir_hierarchy(const char* path, FILE* errors) {
  std::string full(path);
  std::vector<std::string> parts = split_components(full);
  std::string built;
  // Written as i + 1 because parts may be empty, and size() - 1 would then wrap around.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i == 0)
      built = (full[0] == '/' ? "/" : "") + parts[0];
    else
      built += "/" + parts[i];
    if (access(built.c_str(), F_OK) == 0) continue;
    if (mkdir(built.c_str(), 0750) != 0) {
      report_mkdir_failure(errors, built, errno);
      return ZARNE_WRITE_ERROR;
    }
  }
  return 0;
}

}  // namespace zarntool
