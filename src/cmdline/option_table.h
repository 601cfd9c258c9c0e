// The option table: every option the tool knows, in its fixed order. The
// argument loop, the configuration reader and the help texts all read it.
#pragma once

#include <cstddef>
#include <span>

namespace zarntool {

struct OptionRow {
  const char* code;       // dispatch key: family letter, optional member letter
  const char* long_name;  // the name written after "--"
  bool takes_argument;
};

// All rows in table order; the order decides which row a single letter picks.
std::span<const OptionRow> option_table();

// The row a single letter selects: the first whose code begins with it.
const OptionRow* find_letter_option(char letter);

enum class LookupStatus { found, ambiguous, unknown };

struct LongLookup {
  LookupStatus status = LookupStatus::unknown;
  const OptionRow* row = nullptr;
  bool toggle = true;  // false for the "no-" form
};

// Looks up a long name without its leading dashes: a unique prefix or an
// exact name selects a row; "no-" (lower case) before a full name negates it.
LongLookup find_long_option(const char* name);

}  // namespace zarntool
