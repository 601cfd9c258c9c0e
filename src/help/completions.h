// Shell completions for bash, zsh and fish, made from the option table and
// each option's one-line help, so that they name exactly the options the
// tool knows. The build writes them with zarn-mkcompletions.
#pragma once

#include <string>
#include <vector>

#include "cmdline/option_table.h"

namespace zarntool {

struct CompletionEntry {
  std::string long_name;      // without the dashes; may be a "no-" form
  char letter = 0;            // the single-letter form, when there is one
  bool takes_argument = false;
  std::string summary;        // one line of help
};

// One entry per long name of the table, plus the "no-" forms the usage
// text names, in table order.
std::vector<CompletionEntry> completion_entries();

std::string bash_completion(const std::vector<CompletionEntry>& entries);
std::string zsh_completion(const std::vector<CompletionEntry>& entries);
std::string fish_completion(const std::vector<CompletionEntry>& entries);

}  // namespace zarntool
