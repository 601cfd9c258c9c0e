// Reading a whole small file (netrc, cookie files) through stdio: the C++
// stream classes would bring the runtime's locale machinery into every
// process that links libzarn.
#pragma once

#include <cstddef>
#include <string>

namespace zarn {

enum class ReadStatus { ok, missing, too_large, failed };

// Reads `path` ("-" is standard input) into `out`, at most `limit` bytes.
ReadStatus read_whole_file(const std::string& path, size_t limit, std::string& out);

}  // namespace zarn
