// URL patterns: brace sets {a,b}, letter ranges [a-z:2] and number ranges
// [001-100:5], expanded into every combination in odometer order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarntool {

inline constexpr size_t kMaxGlobParts = 100;

enum GlobKind : int {
  GLOB_SET = 1,           // also a literal run: a set of one item
  GLOB_LETTER_RANGE = 2,
  GLOB_NUMBER_RANGE = 3,
};

struct GlobPart {
  int kind = GLOB_SET;
  int glob_number = -1;   // -1 for literal runs, else 0, 1, 2... in order

  std::vector<std::string> items;
  size_t current_item = 0;

  unsigned char first_letter = 0;
  unsigned char last_letter = 0;
  unsigned char current_letter = 0;
  int letter_step = 1;

  uint64_t first_number = 0;
  uint64_t last_number = 0;
  int pad_width = 0;
  uint64_t current_number = 0;
  uint64_t number_step = 1;
};

struct GlobPattern {
  std::vector<GlobPart> parts;
  size_t url_length = 0;
  std::string work_buffer;
  bool started = false;
  bool exhausted = false;   // every combination has been handed out
  const char* error_text = nullptr;
  size_t error_column = 0;
};

// False when `text` has none of the characters a pattern is made of: it
// then stands for itself alone, with nothing to parse.
inline bool has_glob_syntax(const std::string& text) {
  return std::strpbrk(text.c_str(), "{}[]") != nullptr;
}

// Parses `text`. On failure writes "zarn: (%d) [globbing] ..." to `errors`
// (when given), leaves `pattern` empty, `count` at 1, and returns 3 or 27.
int glob_url(std::unique_ptr<GlobPattern>& pattern, const std::string& text, uint64_t& count,
             FILE* errors);
void glob_cleanup(std::unique_ptr<GlobPattern>& pattern);

// Next combination, or no text once all have been produced (code 0 both ways).
int glob_next_url(std::optional<std::string>& text, GlobPattern& pattern);
// Replaces #N in `name_template` by what the Nth set or range currently gives.
int glob_match_url(std::string& result, const std::string& name_template,
                   const GlobPattern& pattern);

}  // namespace zarntool
