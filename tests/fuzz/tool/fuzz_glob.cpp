// URL patterns: parsed, expanded (at most a few hundred combinations) and
// matched against an output name template with #N references.
#include <optional>
#include <string>

#include "../fuzz_input.h"
#include "glob/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = zarn_fuzz::as_text(data, size);
  std::string text(zarn_fuzz::take_line(rest));
  std::string name_template(rest);

  std::unique_ptr<zarntool::GlobPattern> pattern;
  uint64_t count = 0;
  if (zarntool::glob_url(pattern, text, count, nullptr) == 0 && pattern) {
    for (int i = 0; i < 300; ++i) {
      std::optional<std::string> url;
      if (zarntool::glob_next_url(url, *pattern) != 0 || !url) break;
      std::string name;
      (void)zarntool::glob_match_url(name, name_template, *pattern);
    }
  }
  zarntool::glob_cleanup(pattern);
  return 0;
}
