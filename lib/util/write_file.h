// Replacing a small file the library keeps for the user (cookie jar, HSTS
// cache) so that a reader never sees it half written.
#pragma once

#include <string>

namespace zarn {

// Writes `text` to `path` through a temporary file beside it that is
// renamed over it (a device, pipe or link is written through instead); "-"
// writes to standard output. On failure returns false
// with the system's reason in `error`, and `path` is left as it was.
bool replace_file(const std::string& path, const std::string& text, std::string& error);

}  // namespace zarn
