/*
 * Turns option text into values and reads files or streams into memory. The number parsers are
 * layered: a strict conversion runs first, then a sign or range test, and the result code tells
 * malformed input from negative input. Word parsers instead warn and fall back to a default,
 * except that protocol lists can also be rejected as malformed. The file readers leave their
 * output unset for empty input; for sources other than regular files they obey a deadline and a
 * size limit, and ReadLimits records which of the two stopped them.
 */
#include "cmdline/parsers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

// The whole text must be a decimal number: "12x" and "" are rejected because strtol stops early or
// finds no digits. On failure `value` keeps what it held.
ArgResult str2num(long& value, const char* text) {
  if (!text) return ARG_BAD_NUMBER;
  char* end = nullptr;
  long number = strtol(text, &end, 10);
  if (end == text || *end) return ARG_BAD_NUMBER;
  value = number;
  return ARG_OK;
}

// A negative number is stored before it is reported, so callers must go by the result and not by
// `value`.
ArgResult str2unum(long& value, const char* text) {
  ArgResult result = str2num(value, text);
  if (result != ARG_OK) return result;
  return value < 0 ? ARG_NEGATIVE : ARG_OK;
}

ArgResult str2double(double& value, const char* text) {
  if (!text) return ARG_BAD_NUMBER;
  char* end = nullptr;
  double number = strtod(text, &end);
  if (end == text || *end) return ARG_BAD_NUMBER;
  value = number;
  return ARG_OK;
}

ArgResult str2udouble(double& value, const char* text) {
  ArgResult result = str2double(value, text);
  if (result != ARG_OK) return result;
  return value < 0.0 ? ARG_NEGATIVE : ARG_OK;
}

namespace {
// The largest whole number of seconds that still fits a long once multiplied by 1000; with a
// 32-bit long that is 2147483.
constexpr long kMaxSeconds = LONG_MAX / 1000;
}

ArgResult str2seconds(double& value, const char* text) {
  double seconds = 0;
  ArgResult result = str2double(seconds, text);
  if (result != ARG_OK) return result;
  // strtod accepts "inf" and "nan". NaN would pass both the range test and the sign test, as
  // comparisons with it are false, so isfinite has to catch it.
  if (!std::isfinite(seconds) || seconds >= static_cast<double>(kMaxSeconds)) return ARG_BAD_NUMBER;
  value = seconds;
  return seconds < 0.0 ? ARG_NEGATIVE : ARG_OK;
}

// The result is in whole seconds. The limit keeps a later conversion to milliseconds within a
// long, and `value` is written only when the number is accepted.
ArgResult str2useconds(long& value, const char* text) {
  long seconds = 0;
  ArgResult result = str2unum(seconds, text);
  if (result != ARG_OK) return result;
  if (seconds > kMaxSeconds) return ARG_BAD_NUMBER;
  value = seconds;
  return ARG_OK;
}

long seconds_to_ms(double seconds) {
  // Written as a negated test so that NaN gives 0 too, along with zero and negative times.
  if (!(seconds > 0.0)) return 0;
  const double ms = seconds * 1000.0;
  // Casting a double that is too large to long is undefined, so the limit is applied before the
  // cast.
  if (ms >= static_cast<double>(LONG_MAX)) return LONG_MAX;
  // A positive time below one millisecond is raised to 1 so that it does not turn into 0: 0.0004 s
  // is 0.4 ms and gives 1, while 1.5 s gives 1500.
  return ms < 1.0 ? 1 : static_cast<long>(ms);
}

ArgResult str2offset(zarn_off_t& value, const char* text) {
  if (!text) return ARG_BAD_NUMBER;
  if (text[0] == '-') return ARG_NEGATIVE;
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. errno is cleared
  // first because strtoll leaves it alone on success; ERANGE is what tells an overflow from a text
  // that really is the largest value.
  long long number = strtoll(text, &end, 0);
  value = number;
  if ((number == LLONG_MAX || number == LLONG_MIN) && errno == ERANGE) return ARG_BAD_NUMBER;
  if (end == text || *end) return ARG_BAD_NUMBER;
  // A sign after leading blanks must not sneak a negative offset past the
  // first-character test.
  return number < 0 ? ARG_NEGATIVE : ARG_OK;
}

namespace {

// The size of a regular file behind `stream`, or -1 for other streams.
long long regular_size(FILE* stream) {
  struct stat info {};
  // Pipes, terminals and sockets give -1, as does a failed fstat. An empty regular file gives 0,
  // so callers must test for >= 0.
  if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<long long>(info.st_size);
}

// Reads what a stream holds, piece by piece, handing each piece to `take`
// (which returns false to stop). A regular file goes through stdio; any
// other source is waited on with poll(2) and read with read(2), so the
// deadline holds however slowly its writer goes, and stops at
// kMaxHeldBytes. Returns ARG_NO_MEMORY when a limit stopped it.
template <typename Take>
ArgResult read_pieces(FILE* stream, ReadLimits* limits, Take take) {
  char buffer[64 * 1024];
  if (regular_size(stream) >= 0) {
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), stream)) > 0) {
      if (!take(buffer, got)) break;
    }
    return ARG_OK;
  }
  // From here on the descriptor is read directly, past the stdio buffer, so nothing may have been
  // read from `stream` through stdio before.
  const int fd = fileno(stream);
  std::optional<ReadLimits::Clock::time_point> deadline;
  if (limits) deadline = limits->deadline;
  size_t total = 0;
  for (;;) {
    if (!wait_readable(fd, deadline)) {
      if (limits) limits->timed_out = true;
      return ARG_NO_MEMORY;
    }
    ssize_t got = read(fd, buffer, sizeof(buffer));
    // An interrupted or not yet ready read goes back through the wait, so the deadline still
    // applies to it.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return ARG_OK;
    total += static_cast<size_t>(got);
    // Tested before the piece is handed over, so `take` does not receive bytes beyond the limit. A
    // total of exactly kMaxHeldBytes is still accepted.
    if (total > kMaxHeldBytes) {
      if (limits) limits->too_large = true;
      return ARG_NO_MEMORY;
    }
    if (!take(buffer, static_cast<size_t>(got))) return ARG_OK;
  }
}

}  // namespace

ArgResult file2string(OptString& text, FILE* stream, ReadLimits* limits) {
  text.reset();
  if (!stream) return ARG_OK;
  // Line by line in pieces of at most 255 characters; each piece is cut at
  // its first CR, LF or NUL, and the pieces are joined.
  constexpr size_t kPiece = 255;
  try {
    std::string joined;
    bool read_any = false;
    // This state lives outside the lambda because a line can run across two reads.
    size_t piece_length = 0;
    bool piece_cut = false;
    ArgResult result = read_pieces(stream, limits, [&](const char* bytes, size_t got) {
      read_any = true;
      for (size_t i = 0; i < got; ++i) {
        const char c = bytes[i];
        ++piece_length;
        if (!piece_cut && (c == '\r' || c == '\n' || c == '\0')) piece_cut = true;
        if (!piece_cut) joined.push_back(c);
        // Only LF or the 255th character starts a new piece. After a CR or NUL the rest of the
        // piece is dropped: "ab\rcd\nef" gives "abef".
        if (c == '\n' || piece_length == kPiece) {
          piece_length = 0;
          piece_cut = false;
        }
      }
      return true;
    });
    if (result != ARG_OK) return result;
    // Input holding nothing but line ends gives an empty string, while input without any bytes
    // leaves `text` unset.
    if (read_any) text = std::move(joined);
  } catch (const std::bad_alloc&) {
    text.reset();
    return ARG_NO_MEMORY;
  } catch (const std::length_error&) {
    text.reset();
    return ARG_NO_MEMORY;
  }
  return ARG_OK;
}

// Keeps every byte, including line ends and NULs, where file2string drops them. `bytes` is filled
// only at the end, so it stays unset on failure.
ArgResult file2memory(OptString& bytes, FILE* stream, ReadLimits* limits) {
  bytes.reset();
  if (!stream) return ARG_OK;
  const long long known = regular_size(stream);
  try {
    std::string buffer;
    // A regular file's size is known: one allocation of that size (plus a
    // byte to see the end), not a doubling series and a final copy.
    if (known >= 0) {
      buffer.resize(static_cast<size_t>(known) + 1);
      size_t used = 0;
      for (;;) {
        // A 10-byte file gets 11 bytes: the first fread returns 10, the next asks for 1 and gets
        // 0, and nothing is reallocated. The extra byte also keeps the size above 0, without which
        // doubling could not grow the buffer.
        if (used == buffer.size()) buffer.resize(buffer.size() * 2);  // it grew meanwhile
        size_t got = fread(buffer.data() + used, 1, buffer.size() - used, stream);
        if (got == 0) break;
        used += got;
      }
      // Cuts off the spare byte and any room left because the file was shorter than its reported
      // size.
      buffer.resize(used);
    } else {
      ArgResult result = read_pieces(stream, limits, [&](const char* piece, size_t got) {
        buffer.append(piece, got);
        return true;
      });
      if (result != ARG_OK) return result;
      buffer.shrink_to_fit();
    }
    if (buffer.empty()) return ARG_OK;
    bytes = std::move(buffer);
  } catch (const std::bad_alloc&) {
    return ARG_NO_MEMORY;
  } catch (const std::length_error&) {
    return ARG_NO_MEMORY;
  }
  return ARG_OK;
}

namespace {

struct ProtocolName {
  const char* name;
  long bit;
};

// Every protocol has a bit of its own, so sets combine with | and &; "all" is -1, which has every
// bit set.
constexpr ProtocolName kProtocols[] = {
    {"all", -1},         {"http", 1},          {"https", 2},         {"ftp", 4},
    {"ftps", 8},         {"scp", 16},          {"sftp", 32},         {"telnet", 64},
    {"ldap", 128},       {"ldaps", 256},       {"dict", 512},        {"file", 1024},
    {"tftp", 2048},      {"imap", 4096},       {"imaps", 8192},      {"pop3", 16384},
    {"pop3s", 32768},    {"smtp", 65536},      {"smtps", 131072},    {"rtsp", 262144},
    {"gopher", 33554432},
};

enum class ProtoAction { add, remove, set };

const ProtocolName* find_protocol(const char* name) {
  for (const ProtocolName& entry : kProtocols)
    if (Zarn_raw_equal(entry.name, name)) return &entry;
  return nullptr;
}

}  // namespace

// `protocols` is both input and output: words are applied in order to the set the caller passes
// in. Starting from 3 (http and https), "-http,+ftp" gives 2 and then 6, while "=https" gives 2.
// Returns 1 for null or malformed text, and changes made by earlier words then remain.
int proto2num(const TransferSettings& settings, long& protocols, const char* text) {
  if (!text) return 1;
  // strtok_r writes into the text it splits, so it works on a copy. It also skips empty words, so
  // "http,,ftp" is accepted.
  std::string words(text);
  char* saveptr = nullptr;
  for (char* word = strtok_r(words.data(), ",", &saveptr); word;
       word = strtok_r(nullptr, ",", &saveptr)) {
    ProtoAction action = ProtoAction::add;
    // Several signs may precede a name, and the last one counts. The cast is needed because
    // isalnum is undefined for negative char values.
    while (!isalnum(static_cast<unsigned char>(*word))) {
      switch (*word) {
        case '+': action = ProtoAction::add; break;
        case '-': action = ProtoAction::remove; break;
        case '=': action = ProtoAction::set; break;
        default: return 1;  // the end of the word counts as malformed too
      }
      ++word;
    }
    const ProtocolName* known = find_protocol(word);
    if (!known) {
      // An unknown name after "=" still empties the set, so the protocols allowed before do not
      // stay allowed by mistake; the other actions leave the set as it was.
      if (action == ProtoAction::set) protocols = 0;
      warnf(settings, "unrecognized protocol '%s'\n", word);
      continue;
    }
    switch (action) {
      case ProtoAction::add: protocols |= known->bit; break;
      case ProtoAction::remove: protocols &= ~known->bit; break;
      case ProtoAction::set: protocols = known->bit; break;
    }
  }
  return 0;
}

int ftpfilemethod(const TransferSettings& settings, const char* word) {
  if (Zarn_raw_equal("singlecwd", word)) return 3;
  if (Zarn_raw_equal("nocwd", word)) return 2;
  if (Zarn_raw_equal("multicwd", word)) return 1;
  // An unknown word is not fatal: it warns and returns the same value as "multicwd". The two
  // functions below follow the same pattern with their own defaults.
  warnf(settings, "unrecognized ftp file method '%s', using default\n", word);
  return 1;
}

int ftpcccmethod(const TransferSettings& settings, const char* word) {
  if (Zarn_raw_equal("passive", word)) return 1;
  if (Zarn_raw_equal("active", word)) return 2;
  warnf(settings, "unrecognized ftp CCC method '%s', using default\n", word);
  return 1;
}

long delegation(const TransferSettings& settings, const char* word) {
  if (Zarn_raw_equal("none", word)) return 0;
  if (Zarn_raw_equal("policy", word)) return 1;
  if (Zarn_raw_equal("always", word)) return 2;
  warnf(settings, "unrecognized delegation method '%s', using none\n", word);
  return 0;
}

ArgResult add2list(SList& list, const char* text) {
  return list.append(text) ? ARG_OK : ARG_NO_MEMORY;
}

void cleanarg(char* text) {
  if (!text) return;
  // Overwrites the caller's own text, which must be writable, and keeps its length and terminator.
  // Whatever is still needed from it has to be copied first.
  memset(text, ' ', strlen(text));
}

}  // namespace zarntool
