// --create-dirs: makes the missing directories of a local output path.
#pragma once

#include <cstdio>

namespace zarntool {

// Creates every missing directory of `path` but its last component.
// 0 when done, 23 after a message on `errors` when mkdir fails.
int create_dir_hierarchy(const char* path, FILE* errors);

}  // namespace zarntool
