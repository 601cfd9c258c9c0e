// Build step: writes the shell completions of zarn into a directory.
//   zarn-mkcompletions DIR  ->  DIR/zarn.bash, DIR/_zarn, DIR/zarn.fish
#include <cstdio>
#include <string>

#include "help/completions.h"

namespace {

bool write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose runs first, so the file is closed even after a short write; its result counts because
  // buffered bytes may fail only then.
  return (fclose(f) == 0) && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const auto entries = zarntool::completion_entries();
  // Stops at the first file that fails; files written before it stay in place, and the message
  // names the directory rather than the file.
  if (!write_text(dir + "/zarn.bash", zarntool::bash_completion(entries)) ||
      !write_text(dir + "/_zarn", zarntool::zsh_completion(entries)) ||
      !write_text(dir + "/zarn.fish", zarntool::fish_completion(entries))) {
    perror(dir.c_str());
    return 1;
  }
  return 0;
}
