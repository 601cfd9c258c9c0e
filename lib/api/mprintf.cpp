// The printf family. The format is split into literal runs and conversion
// conversions first; the arguments are then fetched in argument order (which
// makes "%2$s" positions work) and every conv is rendered on its own by the
// C library's snprintf with the value already fetched. A null text for %s
// prints "(nil)".
#include <zarn/zarn.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

// The enumerators are spelled like the printf modifiers they stand for; read_length also maps "q"
// to ll. One value drives three later steps: the type fetched, the narrowing before rendering, and
// the width of the object written by %n.
enum class Length { none, hh, h, l, ll, j, z, t, L };

enum class ArgKind {
  // Must stay the first enumerator: collect_kinds grows its vector with value-initialised kinds,
  // so zero has to mean a slot that no conversion has claimed.
  unused,
  // Kinds name types as they are passed through "...", so there is no char, short or float: those
  // arrive promoted to int or double.
  int_, uint_, long_, ulong_, llong_, ullong_, intmax, uintmax, ssize, size, ptrdiff, uptrdiff,
  double_, long_double, wint, text, wide_text, pointer
};

// Limits slots to 0 through 255, which also bounds how large a single position such as "%256$d"
// can make the kinds and values vectors.
constexpr int kMaxArgs = 256;
constexpr int kNone = -1;

// One conversion; indexes are 0-based argument positions or kNone.
struct Conversion {
  // Copied in the order written, repeats included, and handed on to snprintf unchanged.
  std::string flags;
  int width = kNone;          // literal width
  int width_arg = kNone;      // width taken from an int argument
  int precision = kNone;
  int precision_arg = kNone;
  Length length = Length::none;
  // Holds the conversion letter, or '%' when parse_conversion met "%%", which parse turns into
  // literal text.
  char conversion = 0;
  int value_arg = kNone;
};

// A piece of the format: literal text or one conversion.
struct Piece {
  // Views the caller's format string or a string constant, so the format must outlive the pieces.
  std::string_view literal;
  bool is_conversion = false;
  Conversion conv;
};

// Signed kinds are kept in i, unsigned ones in u and every pointer in p. The renderer must read
// the member that fetch wrote, which holds because both choose it from the same conversion.
union ArgValue {
  intmax_t i;
  uintmax_t u;
  double d;
  long double ld;
  wint_t wc;
  const void *p;
};

// va_list may be an array type, which decays to a pointer when passed as a parameter. Wrapping it
// in a struct lets fetch take it by reference and advance the same list on every call.
struct VaBox {
  va_list ap;
};

bool is_signed_conversion(char c) { return c == 'd' || c == 'i'; }
bool is_unsigned_conversion(char c) { return c == 'u' || c == 'o' || c == 'x' || c == 'X'; }
// strchr also matches the terminating NUL, so c must be a real letter; parse_conversion rejects
// NUL before a conversion gets this far.
bool is_float_conversion(char c) { return std::strchr("fFeEgGaA", c) != nullptr; }

// Picks the type va_arg must read for the value. hh and h fall to the default cases because such
// arguments arrive as int; narrow_signed and narrow_unsigned cut them down later.
ArgKind kind_of(const Conversion &conv) {
  const char c = conv.conversion;
  const Length len = conv.length;
  if (is_signed_conversion(c)) {
    switch (len) {
      case Length::l: return ArgKind::long_;
      case Length::ll: return ArgKind::llong_;
      case Length::j: return ArgKind::intmax;
      case Length::z: return ArgKind::ssize;
      case Length::t: return ArgKind::ptrdiff;
      default: return ArgKind::int_;
    }
  }
  if (is_unsigned_conversion(c)) {
    switch (len) {
      case Length::l: return ArgKind::ulong_;
      case Length::ll: return ArgKind::ullong_;
      case Length::j: return ArgKind::uintmax;
      case Length::z: return ArgKind::size;
      case Length::t: return ArgKind::uptrdiff;
      default: return ArgKind::uint_;
    }
  }
  if (is_float_conversion(c)) return len == Length::L ? ArgKind::long_double : ArgKind::double_;
  if (c == 'c') return len == Length::l ? ArgKind::wint : ArgKind::int_;
  if (c == 's') return len == Length::l ? ArgKind::wide_text : ArgKind::text;
  return ArgKind::pointer;  // %p and %n
}

// Reads a decimal number; returns false when none stands at `pos`.
bool read_decimal(std::string_view format, size_t &pos, int &value) {
  if (pos >= format.size() || format[pos] < '0' || format[pos] > '9') return false;
  long long total = 0;
  while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
    total = total * 10 + (format[pos] - '0');
    // Saturates on each digit so that total * 10 cannot overflow however long the number is:
    // "99999999999" yields INT_MAX.
    if (total > INT_MAX) total = INT_MAX;
    ++pos;
  }
  value = static_cast<int>(total);
  return true;
}

// Parses "n$" at `pos` when present; stores the 0-based position.
bool read_position(std::string_view format, size_t &pos, int &position) {
  // Works on a copy of the position because digits may turn out to be a width. In "%10d" no '$'
  // follows the 10, so pos stays put and the same digits are read again as the width.
  size_t probe = pos;
  int number = 0;
  if (!read_decimal(format, probe, number) || probe >= format.size() || format[probe] != '$') {
    return false;
  }
  if (number < 1 || number > kMaxArgs) return false;
  // Positions are written from 1 but stored from 0, so "2$" gives slot 1.
  position = number - 1;
  pos = probe + 1;
  return true;
}

Length read_length(std::string_view format, size_t &pos) {
  auto next_is = [&](char c) { return pos < format.size() && format[pos] == c; };
  if (next_is('h')) {
    ++pos;
    // The doubled letter has to be tried before settling for the single one, or "hhd" would leave
    // a stray 'h' where the conversion letter is expected.
    if (next_is('h')) { ++pos; return Length::hh; }
    return Length::h;
  }
  if (next_is('l')) {
    ++pos;
    if (next_is('l')) { ++pos; return Length::ll; }
    return Length::l;
  }
  if (next_is('q')) { ++pos; return Length::ll; }
  if (next_is('j')) { ++pos; return Length::j; }
  if (next_is('z')) { ++pos; return Length::z; }
  if (next_is('t')) { ++pos; return Length::t; }
  if (next_is('L')) { ++pos; return Length::L; }
  return Length::none;
}

// Splits one format string in a single pass. Numbering style and the next free slot carry over
// from one conversion to the next, so an instance serves one parse call.
class FormatParser {
  enum class Style { unknown, sequential, numbered };

 public:
  explicit FormatParser(std::string_view format) : format_(format) {}

  // Splits the format; false when it mixes numbered and sequential
  // arguments or names one out of range.
  bool parse(std::vector<Piece> &pieces) {
    size_t literal_start = 0;
    size_t pos = 0;
    while (pos < format_.size()) {
      if (format_[pos] != '%') {
        ++pos;
        continue;
      }
      const size_t conversion_start = pos;
      // Saved because a rejected sequence may already have claimed slots. In "%*y %d" the star
      // takes slot 0 before 'y' is refused; without the restore, %d would take slot 1 and
      // collect_kinds would refuse the whole format over the gap at slot 0.
      const Style style_before = style_;
      const int next_arg_before = next_arg_;
      Piece piece;
      if (!parse_conversion(pos, piece.conv)) {
        // Two kinds of failure come back as false: failed_ set means the whole format is refused,
        // otherwise the '%' is just ordinary text.
        if (failed_) return false;
        // Not a conversion: keep the text as written, and the argument count.
        style_ = style_before;
        next_arg_ = next_arg_before;
        // Resumes just after the '%', so a real conversion later in the rejected text is still
        // found. literal_start is left alone, which keeps the '%' in the current literal run.
        pos = conversion_start + 1;
        continue;
      }
      // Skips empty runs, as between the two conversions of "%d%d".
      if (conversion_start > literal_start) {
        pieces.push_back({format_.substr(literal_start, conversion_start - literal_start), false, {}});
      }
      if (piece.conv.conversion == '%') {
        pieces.push_back({"%", false, {}});
      } else {
        piece.is_conversion = true;
        pieces.push_back(std::move(piece));
      }
      literal_start = pos;
    }
    if (literal_start < format_.size()) {
      pieces.push_back({format_.substr(literal_start), false, {}});
    }
    return true;
  }

 private:
  // Parses the conv starting at the '%' at `pos`; on success `pos` ends past it.
  bool parse_conversion(size_t &pos, Conversion &conv) {
    size_t p = pos + 1;
    if (p < format_.size() && format_[p] == '%') {
      conv.conversion = '%';
      pos = p + 1;
      return true;
    }
    int position = kNone;
    const bool numbered = read_position(format_, p, position);
    // The explicit NUL test is needed because strchr finds the terminator of its own search string
    // and would accept NUL as a flag.
    while (p < format_.size() && std::strchr("-+ #0'", format_[p]) && format_[p] != '\0') {
      conv.flags += format_[p++];
    }
    // Claims must run in the order width, precision, value, since that is how C passes them:
    // "%*.*f" gets slots 0, 1 and 2.
    if (!read_star_or_number(p, conv.width, conv.width_arg)) return false;
    if (p < format_.size() && format_[p] == '.') {
      ++p;
      if (!read_star_or_number(p, conv.precision, conv.precision_arg)) return false;
      // A bare "." means precision 0, so "%.f" prints no decimals, while kNone would let snprintf
      // use its default of 6.
      if (conv.precision == kNone && conv.precision_arg == kNone) conv.precision = 0;
    }
    conv.length = read_length(format_, p);
    if (p >= format_.size() || !std::strchr("diouxXfFeEgGaAcspn", format_[p]) ||
        format_[p] == '\0') {
      return false;
    }
    conv.conversion = format_[p++];
    if (!claim(numbered, position, conv.value_arg)) return false;
    pos = p;
    return true;
  }

  // A literal number, "*" (next argument) or "*n$" (numbered argument).
  bool read_star_or_number(size_t &p, int &literal, int &arg) {
    if (p < format_.size() && format_[p] == '*') {
      ++p;
      int position = kNone;
      const bool numbered = read_position(format_, p, position);
      return claim(numbered, position, arg);
    }
    // The result is ignored on purpose: with no digits, literal keeps kNone, meaning not given.
    read_decimal(format_, p, literal);
    return true;
  }

  // Gives a conv its argument slot and checks the numbering style stays one.
  bool claim(bool numbered, int position, int &slot) {
    const Style style = numbered ? Style::numbered : Style::sequential;
    // The first claim fixes the style for the whole format, stars included, so "%1$s %s" and
    // "%1$*d" are both refused.
    if (style_ != Style::unknown && style_ != style) {
      failed_ = true;
      return false;
    }
    style_ = style;
    if (numbered) {
      slot = position;
      return true;
    }
    if (next_arg_ >= kMaxArgs) {
      failed_ = true;
      return false;
    }
    slot = next_arg_++;
    return true;
  }

  std::string_view format_;
  Style style_ = Style::unknown;
  int next_arg_ = 0;
  // Set only by claim; tells parse to give up instead of treating the text as literal.
  bool failed_ = false;
};

// Records the type every argument slot is read as; false on a conflict or gap.
bool collect_kinds(const std::vector<Piece> &pieces, std::vector<ArgKind> &kinds) {
  // A slot may be named several times if every use agrees on the type: "%1$d %1$d" passes, "%1$d
  // %1$s" does not, as one va_arg read cannot serve both.
  auto note = [&](int slot, ArgKind kind) {
    if (slot == kNone) return true;
    if (static_cast<size_t>(slot) >= kinds.size()) kinds.resize(static_cast<size_t>(slot) + 1);
    ArgKind &known = kinds[static_cast<size_t>(slot)];
    if (known != ArgKind::unused && known != kind) return false;
    known = kind;
    return true;
  };
  for (const Piece &piece : pieces) {
    if (!piece.is_conversion) continue;
    const Conversion &conv = piece.conv;
    if (!note(conv.width_arg, ArgKind::int_) || !note(conv.precision_arg, ArgKind::int_) ||
        !note(conv.value_arg, kind_of(conv))) {
      return false;
    }
  }
  for (ArgKind kind : kinds) {
    // va_arg can only step over an argument by naming its type, so "%2$s" alone is refused: slot 0
    // has no known type.
    if (kind == ArgKind::unused) return false;  // its type cannot be known
  }
  return true;
}

// Reads one argument and moves the list on, so it must be called for slots in rising order with no
// slot skipped.
void fetch(VaBox &box, ArgKind kind, ArgValue &value) {
  value = ArgValue{};
  using ssize = std::make_signed_t<size_t>;
  using uptrdiff = std::make_unsigned_t<ptrdiff_t>;
  switch (kind) {
    case ArgKind::int_: value.i = va_arg(box.ap, int); break;
    case ArgKind::uint_: value.u = va_arg(box.ap, unsigned int); break;
    case ArgKind::long_: value.i = va_arg(box.ap, long); break;
    case ArgKind::ulong_: value.u = va_arg(box.ap, unsigned long); break;
    case ArgKind::llong_: value.i = va_arg(box.ap, long long); break;
    case ArgKind::ullong_: value.u = va_arg(box.ap, unsigned long long); break;
    case ArgKind::intmax: value.i = va_arg(box.ap, intmax_t); break;
    case ArgKind::uintmax: value.u = va_arg(box.ap, uintmax_t); break;
    case ArgKind::ssize: value.i = va_arg(box.ap, ssize); break;
    case ArgKind::size: value.u = va_arg(box.ap, size_t); break;
    case ArgKind::ptrdiff: value.i = va_arg(box.ap, ptrdiff_t); break;
    case ArgKind::uptrdiff: value.u = va_arg(box.ap, uptrdiff); break;
    case ArgKind::double_: value.d = va_arg(box.ap, double); break;
    case ArgKind::long_double: value.ld = va_arg(box.ap, long double); break;
    case ArgKind::wint: value.wc = va_arg(box.ap, wint_t); break;
    case ArgKind::text:
    case ArgKind::wide_text:
    case ArgKind::pointer: value.p = va_arg(box.ap, const void *); break;
    case ArgKind::unused: break;
  }
}

// Applies the length modifier's narrowing, as printf does after promotion.
intmax_t narrow_signed(intmax_t value, Length length) {
  switch (length) {
    case Length::hh: return static_cast<signed char>(value);
    case Length::h: return static_cast<short>(value);
    default: return value;
  }
}

// Example: -1 passed to %hhx is fetched as 4294967295 with a 32-bit int and becomes 255, so it
// prints "ff".
uintmax_t narrow_unsigned(uintmax_t value, Length length) {
  switch (length) {
    case Length::hh: return static_cast<unsigned char>(value);
    case Length::h: return static_cast<unsigned short>(value);
    default: return value;
  }
}

// Stores the count for %n in the object the length modifier names.
void store_count(const Conversion &conv, const void *target, size_t count) {
  void *where = const_cast<void *>(target);
  // A null target is ignored and formatting goes on.
  if (!where) return;
  const auto n = static_cast<intmax_t>(count);
  switch (conv.length) {
    case Length::hh: *static_cast<signed char *>(where) = static_cast<signed char>(n); break;
    case Length::h: *static_cast<short *>(where) = static_cast<short>(n); break;
    case Length::l: *static_cast<long *>(where) = static_cast<long>(n); break;
    case Length::ll: *static_cast<long long *>(where) = n; break;
    case Length::j: *static_cast<intmax_t *>(where) = n; break;
    case Length::z: *static_cast<size_t *>(where) = count; break;
    case Length::t: *static_cast<ptrdiff_t *>(where) = static_cast<ptrdiff_t>(n); break;
    default: *static_cast<int *>(where) = static_cast<int>(n); break;
  }
}

// Turns each conversion into a small snprintf pattern with the stars already replaced by numbers,
// then appends the result to the shared output. Both references must outlive the renderer.
class Renderer {
 public:
  Renderer(std::string &out, const std::vector<ArgValue> &args) : out_(out), args_(args) {}

  bool render(const Conversion &conv) {
    int width = conv.width;
    int precision = conv.precision;
    std::string flags = conv.flags;
    if (conv.width_arg != kNone) {
      const intmax_t w = args_[static_cast<size_t>(conv.width_arg)].i;
      if (w < 0) flags += '-';  // a negative width means left-justified
      // The negation is done in intmax_t, so it cannot overflow, but the negated INT_MIN does not
      // fit back into int and is replaced by INT_MAX. A width of -8 becomes flag '-' and width 8.
      width = w < 0 ? (w == INT_MIN ? INT_MAX : static_cast<int>(-w)) : static_cast<int>(w);
    }
    if (conv.precision_arg != kNone) {
      const intmax_t p = args_[static_cast<size_t>(conv.precision_arg)].i;
      precision = p < 0 ? kNone : static_cast<int>(p);  // negative: as if not given
    }
    const ArgValue &value = args_[static_cast<size_t>(conv.value_arg)];
    const char c = conv.conversion;
    if (c == 'n') {
      // The count is the full text so far, whatever the size of the caller's buffer: "hello%n"
      // stores 5 even when zarn_msnprintf has room for 3 characters.
      store_count(conv, value.p, out_.size());
      return true;
    }
    std::string pattern = "%" + flags;
    if (width != kNone) pattern += std::to_string(width);
    if (precision != kNone) pattern += "." + std::to_string(precision);
    if (is_signed_conversion(c)) {
      // The value is already widened to intmax_t, so the pattern uses "j" in place of the original
      // modifier: "%5hd" becomes "%5jd".
      return emit(pattern + "j" + c, narrow_signed(value.i, conv.length));
    }
    if (is_unsigned_conversion(c)) {
      return emit(pattern + "j" + c, narrow_unsigned(value.u, conv.length));
    }
    if (is_float_conversion(c)) {
      if (conv.length == Length::L) return emit(pattern + "L" + c, value.ld);
      return emit(pattern + c, value.d);
    }
    if (c == 'c') {
      if (conv.length == Length::l) return emit(pattern + "lc", value.wc);
      return emit(pattern + "c", static_cast<int>(value.i));
    }
    if (c == 's' && conv.length == Length::l) {
      const auto *wide = static_cast<const wchar_t *>(value.p);
      return emit(pattern + "ls", wide ? wide : L"(nil)");
    }
    if (c == 's') {
      const auto *text = static_cast<const char *>(value.p);
      // The substitute goes through the same pattern, so width and precision apply to it too: a
      // null text with "%.2s" prints "(n".
      return emit(pattern + "s", text ? text : "(nil)");
    }
    return emit(pattern + "p", value.p);
  }

 private:
  // T must be exactly the type the pattern names, because snprintf reads it back through its own
  // varargs.
  template <typename T>
  bool emit(const std::string &pattern, T value) {
    char small[256];
    const int needed = std::snprintf(small, sizeof small, pattern.c_str(), value);
    if (needed < 0) return false;
    // needed leaves out the terminator, so 255 characters still fit in small and 256 do not.
    if (static_cast<size_t>(needed) < sizeof small) {
      out_.append(small, static_cast<size_t>(needed));
      return true;
    }
    const size_t start = out_.size();
    // One extra byte is needed because snprintf writes a terminator. For 300 characters the string
    // grows by 301, then shrinks by one to drop the NUL.
    out_.resize(start + static_cast<size_t>(needed) + 1);
    std::snprintf(&out_[start], static_cast<size_t>(needed) + 1, pattern.c_str(), value);
    out_.resize(start + static_cast<size_t>(needed));
    return true;
  }

  std::string &out_;
  const std::vector<ArgValue> &args_;
};

// Formats into `out`; false for a format it cannot honour or a failed conversion.
bool format_to(std::string &out, const char *format, va_list args) {
  if (!format) return false;
  std::vector<Piece> pieces;
  if (!FormatParser(format).parse(pieces)) return false;
  std::vector<ArgKind> kinds;
  // Every type must be known before the first argument is read, so no argument is touched for a
  // format that is refused.
  if (!collect_kinds(pieces, kinds)) return false;

  // Allocated before va_copy so that nothing between va_copy and va_end can throw and skip the
  // va_end.
  std::vector<ArgValue> values(kinds.size());
  VaBox box;
  // Reading from a copy leaves the caller's list where it was.
  va_copy(box.ap, args);
  for (size_t i = 0; i < kinds.size(); ++i) fetch(box, kinds[i], values[i]);
  va_end(box.ap);

  Renderer renderer(out, values);
  for (const Piece &piece : pieces) {
    if (!piece.is_conversion) {
      out.append(piece.literal);
    } else if (!renderer.render(piece.conv)) {
      // Text already appended stays in out, so callers must discard it when the result is false.
      return false;
    }
  }
  return true;
}

// The whole formatted text, or false when formatting failed or memory ran out.
bool format_all(std::string &out, const char *format, va_list args) {
  // Stops the exceptions raised by growing strings and vectors from crossing the C interface.
  try {
    return format_to(out, format, args);
  } catch (const std::bad_alloc &) {
    return false;
  } catch (const std::length_error &) {
    return false;
  }
}

int length_result(const std::string &text) {
  // The C functions return int, so a longer text is reported as -1.
  return text.size() > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(text.size());
}

int write_stream(FILE *stream, const char *format, va_list args) {
  if (!stream) return -1;
  std::string text;
  if (!format_all(text, format, args)) return -1;
  // The text is built in full first, so a format that is refused writes nothing to the stream.
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return -1;
  return length_result(text);
}

}  // namespace

extern "C" {

ZARN_EXTERN int zarn_mvsnprintf(char *buffer, size_t maxlength, const char *format,
                                va_list args) {
  std::string text;
  const bool ok = format_all(text, format, args);
  if (!ok) {
    if (buffer && maxlength > 0) buffer[0] = '\0';
    return -1;
  }
  // As C99 snprintf: store what fits, always terminated, and return the
  // length the whole text would have had, so callers can detect truncation.
  if (buffer && maxlength > 0) {
    // One byte is kept for the terminator: with maxlength 5, "hello" stores "hell" and the
    // function still returns 5.
    const size_t stored = text.size() < maxlength ? text.size() : maxlength - 1;
    std::memcpy(buffer, text.data(), stored);
    buffer[stored] = '\0';
  }
  return length_result(text);
}

ZARN_EXTERN int zarn_msnprintf(char *buffer, size_t maxlength, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = zarn_mvsnprintf(buffer, maxlength, format, args);
  va_end(args);
  return result;
}

// Takes no size, so the caller must supply room for the whole text and its terminator. The text is
// built aside first, so on failure the buffer is left unchanged.
ZARN_EXTERN int zarn_msprintf(char *buffer, const char *format, ...) {
  if (!buffer) return -1;
  std::string text;
  va_list args;
  va_start(args, format);
  const bool ok = format_all(text, format, args);
  va_end(args);
  if (!ok || length_result(text) < 0) return -1;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

ZARN_EXTERN int zarn_mvfprintf(FILE *stream, const char *format, va_list args) {
  return write_stream(stream, format, args);
}

ZARN_EXTERN int zarn_mfprintf(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = write_stream(stream, format, args);
  va_end(args);
  return result;
}

ZARN_EXTERN int zarn_mvprintf(const char *format, va_list args) {
  return write_stream(stdout, format, args);
}

ZARN_EXTERN int zarn_mprintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = write_stream(stdout, format, args);
  va_end(args);
  return result;
}

ZARN_EXTERN char *zarn_mvaprintf(const char *format, va_list args) {
  std::string text;
  if (!format_all(text, format, args)) return nullptr;
  // The result is malloc storage owned by the caller. The extra byte holds the terminator, so an
  // empty text still yields a valid string and null means failure.
  auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

ZARN_EXTERN char *zarn_maprintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *result = zarn_mvaprintf(format, args);
  va_end(args);
  return result;
}

}  // extern "C"
