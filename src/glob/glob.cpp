/*
 * Expands URL patterns into the URLs they stand for and fills #N references in name templates.
 * glob_url has a one-use parser split the text, left to right, into literal runs, sets and ranges,
 * and hands over the pattern once the whole text has parsed. The current positions inside those
 * parts are the shared state: glob_next_url moves them on, the last part fastest, and
 * glob_match_url reads them where they stand. A URL's name must therefore be built before the next
 * URL is asked for.
 */
#include "glob/glob.h"

#include <cctype>
#include <cinttypes>
#include <cstring>

#include "libzarn/zarn_api.h"

namespace zarntool {

namespace {

constexpr int kGlobMalformed = ZARNE_URL_MALFORMAT;

// Divides before it multiplies, so the product cannot wrap, and leaves count untouched on failure.
// A zero factor comes from [0-18446744073709551615], where last - first + 1 wraps to 0.
bool multiply_count(uint64_t& count, uint64_t factor) {
  if (factor == 0) return false;  // a factor that itself wrapped
  if (count > UINT64_MAX / factor) return false;
  count *= factor;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks one pattern text; `pos` is the index of the next unread character,
// the column is always pos + 1.
class GlobParser {
 public:
  GlobParser(GlobPattern& pattern, const std::string& text, uint64_t& count)
      : pattern_(pattern), text_(text), count_(count) {}

  // Alternates between a literal run and one set or range. A non-empty run is stored and the loop
  // restarts, so the part limit is checked again before the opener is handled: a{b,c}d makes three
  // parts.
  int parse_glob_text() {
    while (pos_ < text_.size()) {
      if (pattern_.parts.size() >= kMaxGlobParts) return fail("too many globs", column());
      pattern_.work_buffer.clear();
      int rc = store_literal_run();
      if (rc != 0) return rc;
      if (!pattern_.work_buffer.empty()) {
        GlobPart part;
        part.items.push_back(pattern_.work_buffer);
        pattern_.parts.push_back(std::move(part));
        continue;
      }
      if (pos_ >= text_.size()) break;
      char opener = text_[pos_++];
      rc = opener == '{' ? parse_brace_set() : parse_bracket_range();
      if (rc != 0) return rc;
    }
    return 0;
  }

 private:
  size_t column() const { return pos_ + 1; }
  bool at_end() const { return pos_ >= text_.size(); }

  int fail(const char* message, size_t error_column) {
    pattern_.error_text = message;
    pattern_.error_column = error_column;
    return kGlobMalformed;
  }

  // Collects literal characters into work_buffer up to a `{` or a `[` that
  // opens a range.
  int store_literal_run() {
    std::string& run = pattern_.work_buffer;
    while (!at_end() && text_[pos_] != '{') {
      // Plain characters go over in one piece: most URLs have no glob at all.
      size_t special = text_.find_first_of("{[]}\\", pos_);
      if (special == std::string::npos) special = text_.size();
      run.append(text_, pos_, special - pos_);
      pos_ = special;
      if (at_end()) break;
      char c = text_[pos_];
      if (c == '{') break;
      if (c == '[') {
        size_t literal = looks_like_ipv6_literal(pos_);
        if (literal == 0) break;
        run.append(text_, pos_, literal);
        pos_ += literal;
        continue;
      }
      if (c == '}' || c == ']') return fail("unmatched close brace/bracket", column());
      // The backslash is dropped before one of the four glob characters, which is then copied as
      // plain text; in a\b it stays in the URL.
      if (c == '\\' && pos_ + 1 < text_.size() && strchr("{[]}", text_[pos_ + 1])) ++pos_;
      run.push_back(text_[pos_++]);
    }
    return 0;
  }

  // Length of an address literal such as [::1] starting at `start`, or 0.
  size_t looks_like_ipv6_literal(size_t start) const {
    // Two colons are the minimum, so [::1] gives 5 while [1:2] gives 0; a range such as [a-z:2]
    // drops out at its hyphen.
    int colons = 0;
    for (size_t i = start + 1; i < text_.size(); ++i) {
      char c = text_[i];
      if (c == ':') {
        ++colons;
      } else if (c == ']') {
        return colons >= 2 ? i - start + 1 : 0;
      } else if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '%') {
        return 0;
      }
    }
    return 0;
  }

  // Collects items between commas up to the closing brace. {} is refused, but {a,} is accepted and
  // gives a and an empty string. Unlike in a literal run, a backslash here makes whatever
  // character follows it literal, a comma included.
  int parse_brace_set() {
    size_t open_pos = pos_ - 1;
    GlobPart part;
    std::string item;
    for (;;) {
      if (at_end()) return fail("unmatched brace", open_pos + 1);
      char c = text_[pos_];
      if (c == '{' || c == '[') return fail("nested brace", column());
      if (c == ']') return fail("unexpected close bracket", column());
      if (c == '\\' && pos_ + 1 < text_.size()) {
        item.push_back(text_[pos_ + 1]);
        pos_ += 2;
        continue;
      }
      if (c == '}') {
        if (pos_ == open_pos + 1) return fail("empty string within braces", column());
        // The last item is not stored yet, hence the + 1: {a,b,c} arrives with two items and
        // multiplies by 3. Column 0 makes the report leave the position out.
        if (!multiply_count(count_, part.items.size() + 1)) return fail("range overflow", 0);
        part.items.push_back(std::move(item));
        ++pos_;
        break;
      }
      if (c == ',') {
        part.items.push_back(std::move(item));
        item.clear();
        ++pos_;
        continue;
      }
      item.push_back(c);
      ++pos_;
    }
    part.kind = GLOB_SET;
    part.glob_number = next_glob_number_++;
    pattern_.parts.push_back(std::move(part));
    return 0;
  }

  // Reads a run of decimal digits; false when there is none or it overflows.
  bool read_number(uint64_t& value) {
    if (at_end() || !is_digit(text_[pos_])) return false;
    value = 0;
    bool overflow = false;
    while (!at_end() && is_digit(text_[pos_])) {
      unsigned digit = static_cast<unsigned>(text_[pos_] - '0');
      // Tests whether value * 10 + digit would pass UINT64_MAX before computing it. Reading goes
      // on after an overflow, so the reported column lies behind the whole number.
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++pos_;
    }
    return !overflow;
  }

  // Moves on only when the character matches, so after a failure column() points at the unexpected
  // character or just past the end of the text.
  bool take(char expected) {
    if (at_end() || text_[pos_] != expected) return false;
    ++pos_;
    return true;
  }

  // Optional ":step" followed by the closing bracket.
  bool read_step_and_close(uint64_t& step) {
    step = 1;
    if (take(':') && !read_number(step)) return false;
    return take(']');
  }

  int parse_bracket_range() {
    if (at_end()) return fail("bad range specification", column());
    char first = text_[pos_];
    if (isalpha(static_cast<unsigned char>(first))) return parse_letter_range();
    if (is_digit(first)) return parse_number_range();
    return fail("bad range specification", column());
  }

  int parse_letter_range() {
    auto first = static_cast<unsigned char>(text_[pos_++]);
    if (!take('-') || at_end()) return fail("bad range", column());
    auto last = static_cast<unsigned char>(text_[pos_++]);
    uint64_t step = 1;
    if (!read_step_and_close(step)) return fail("bad range", column());
    // The closing bracket is already consumed, so a range refused here reports the column after
    // it: [z-a] at the start of the text gives column 6. A step that passes is at most 25 and fits
    // the int it is stored in.
    if (last <= first || last - first > 25 || step > static_cast<uint64_t>(last - first))
      return fail("bad range", column());
    if (!multiply_count(count_, static_cast<uint64_t>(last - first) + 1))
      return fail("range overflow", column());
    GlobPart part;
    part.kind = GLOB_LETTER_RANGE;
    part.glob_number = next_glob_number_++;
    part.first_letter = part.current_letter = first;
    part.last_letter = last;
    part.letter_step = static_cast<int>(step);
    pattern_.parts.push_back(std::move(part));
    return 0;
  }

  int parse_number_range() {
    size_t first_start = pos_;
    uint64_t first = 0, last = 0, step = 1;
    if (!read_number(first)) return fail("bad range", column());
    // A leading zero in the first number asks for padding to that number's digit count: 001 gives
    // 3, while 1 gives 0, which means no padding.
    int pad_width = text_[first_start] == '0' ? static_cast<int>(pos_ - first_start) : 0;
    if (!take('-') || !read_number(last) || !read_step_and_close(step))
      return fail("bad range", column());
    // A one-value range is complete whatever its step.
    if (first > last || (first < last && step > last - first)) return fail("bad range", column());
    if (!multiply_count(count_, last - first + 1)) return fail("range overflow", column());
    GlobPart part;
    part.kind = GLOB_NUMBER_RANGE;
    part.glob_number = next_glob_number_++;
    part.first_number = part.current_number = first;
    part.last_number = last;
    part.number_step = step;
    part.pad_width = pad_width;
    pattern_.parts.push_back(std::move(part));
    return 0;
  }

  GlobPattern& pattern_;
  const std::string& text_;
  uint64_t& count_;
  size_t pos_ = 0;
  int next_glob_number_ = 0;
};

void report_glob_error(FILE* errors, int code, const GlobPattern& pattern) {
  if (!errors || !pattern.error_text) return;
  char text[128];
  if (pattern.error_column)
    zarn_msnprintf(text, sizeof(text), "%s in column %zu", pattern.error_text,
                   pattern.error_column);
  else
    zarn_msnprintf(text, sizeof(text), "%s", pattern.error_text);
  zarn_mfprintf(errors, "zarn: (%d) [globbing] %s\n", code, text);
}

// Moves a part one step on; true when it wrapped back to its first value.
bool advance_part(GlobPart& part) {
  switch (part.kind) {
    case GLOB_SET:
      // A literal run has a single item, so it wraps at once and passes the carry to the part on
      // its left.
      if (++part.current_item < part.items.size()) return false;
      part.current_item = 0;
      return true;
    case GLOB_LETTER_RANGE: {
      int next = part.current_letter + part.letter_step;
      if (next <= part.last_letter) {
        part.current_letter = static_cast<unsigned char>(next);
        return false;
      }
      part.current_letter = part.first_letter;
      return true;
    }
    case GLOB_NUMBER_RANGE: {
      uint64_t next = part.current_number + part.number_step;
      // The first test catches a sum that wrapped past UINT64_MAX: in
      // [18446744073709551610-18446744073709551615:5] the second step gives 4, which is below
      // last_number yet has to end the range.
      if (next >= part.current_number && next <= part.last_number) {
        part.current_number = next;
        return false;
      }
      part.current_number = part.first_number;
      return true;
    }
  }
  return true;
}

// Appends what the part currently contributes; false for an unknown kind.
bool append_contribution(std::string& out, const GlobPart& part) {
  switch (part.kind) {
    case GLOB_SET:
      if (!part.items.empty()) out += part.items[part.current_item];
      return true;
    case GLOB_LETTER_RANGE:
      out.push_back(static_cast<char>(part.current_letter));
      return true;
    case GLOB_NUMBER_RANGE: {
      char number[48];
      snprintf(number, sizeof(number), "%0*" PRIu64, part.pad_width, part.current_number);
      out += number;
      return true;
    }
  }
  return false;
}

}  // namespace

int glob_url(std::unique_ptr<GlobPattern>& pattern, const std::string& text, uint64_t& count,
             FILE* errors) {
  pattern.reset();
  count = 1;
  auto fresh = std::make_unique<GlobPattern>();
  fresh->url_length = text.size();
  fresh->work_buffer.reserve(text.size() + 1);
  // The parser fills locals, and the caller's pattern and count receive them only on success, so a
  // refused text never exposes a partial product or part list.
  uint64_t total = 1;
  int rc = GlobParser(*fresh, text, total).parse_glob_text();
  if (rc != 0) {
    report_glob_error(errors, rc, *fresh);
    return rc;
  }
  count = total;
  pattern = std::move(fresh);
  return 0;
}

void glob_cleanup(std::unique_ptr<GlobPattern>& pattern) { pattern.reset(); }

// The first call hands out the starting values; later calls advance before they build. {a,b}[1-2]
// gives a1, a2, b1, b2, then no text. An empty pattern text has no parts and gives one empty
// string before it ends.
int glob_next_url(std::optional<std::string>& text, GlobPattern& pattern) {
  text.reset();
  if (pattern.exhausted) return 0;
  if (!pattern.started) {
    pattern.started = true;
  } else {
    bool carry = true;
    // Runs from the last part leftwards and stops at the first one that did not wrap. A carry that
    // survives the leftmost part means the sequence is over.
    for (size_t i = pattern.parts.size(); carry && i > 0; --i) carry = advance_part(pattern.parts[i - 1]);
    if (carry) {
      pattern.exhausted = true;
      return 0;
    }
  }
  std::string& built = pattern.work_buffer;
  built.clear();
  for (const GlobPart& part : pattern.parts) {
    if (!append_contribution(built, part)) {
      printf("internal error: invalid pattern type (%d)\n", part.kind);
      return ZARNE_FAILED_INIT;
    }
  }
  text = built;
  return 0;
}

// Template numbers start at 1 while glob_number starts at 0, and literal runs are not counted: for
// x{a,b}y[1-3], #2 is the number range.
int glob_match_url(std::string& result, const std::string& name_template,
                   const GlobPattern& pattern) {
  result.clear();
  result.reserve(name_template.size() + 1);
  size_t glob_parts = 0;
  for (const GlobPart& part : pattern.parts)
    if (part.glob_number >= 0) ++glob_parts;

  size_t pos = 0;
  while (pos < name_template.size()) {
    char c = name_template[pos];
    if (c != '#' || pos + 1 >= name_template.size() || !is_digit(name_template[pos + 1])) {
      result.push_back(c);
      ++pos;
      continue;
    }
    const char* digits = name_template.c_str() + pos + 1;
    char* end = nullptr;
    // Takes the whole run of digits, so with two globs #12 means twelve, not #1 followed by a 2. A
    // number too large for the type becomes ULONG_MAX and finds no match.
    unsigned long wanted = strtoul(digits, &end, 10);
    const GlobPart* match = nullptr;
    if (wanted >= 1 && wanted <= glob_parts) {
      for (const GlobPart& part : pattern.parts)
        if (part.glob_number == static_cast<int>(wanted - 1)) match = &part;
    }
    if (!match) {
      // Copies just the # and lets the digits follow as plain characters on the next passes, so #0
      // or a number beyond the last glob stays in the result as written.
      result.push_back('#');
      ++pos;
      continue;
    }
    if (!append_contribution(result, *match)) {
      fprintf(stderr, "internal error: invalid pattern type (%d)\n", match->kind);
      return ZARNE_FAILED_INIT;
    }
    pos = static_cast<size_t>(end - name_template.c_str());
  }
  return 0;
}

}  // namespace zarntool
