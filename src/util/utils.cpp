/*
 * Gives the rest of the tool its clock, waiting, text comparison and number conversion helpers.
 * The functions keep no state of their own. tool_tvnow supplies the times that the difference
 * functions compare, and wait_readable measures its deadline on the steady clock, so waits do not
 * depend on the system date.
 */
#include "util/utils.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace zarntool {

// Good for differences, not for dates: the monotonic clock has an arbitrary start. The wall clock
// steps in only if it cannot be read.
timeval tool_tvnow() {
  timeval now{};
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
    now.tv_sec = ts.tv_sec;
    now.tv_usec = ts.tv_nsec / 1000;
  } else {
    gettimeofday(&now, nullptr);
  }
  return now;
}

// Milliseconds; the microsecond part may be negative and corrects the seconds: 5.1 s less 3.9 s is
// 2000 - 800 = 1200.
long tool_tvdiff(timeval newer, timeval older) {
  return static_cast<long>(newer.tv_sec - older.tv_sec) * 1000 +
         static_cast<long>(newer.tv_usec - older.tv_usec) / 1000;
}

double tool_tvdiff_secs(timeval newer, timeval older) {
  if (newer.tv_sec == older.tv_sec)
    return static_cast<double>(newer.tv_usec - older.tv_usec) / 1000000.0;
  return static_cast<double>(newer.tv_sec - older.tv_sec) +
         static_cast<double>(newer.tv_usec - older.tv_usec) / 1000000.0;
}

long tool_tvlong(timeval t) { return static_cast<long>(t.tv_sec); }

// With no descriptors poll just waits. A signal can end the sleep early, and a negative value
// would wait without limit.
void tool_go_sleep(long ms) { poll(nullptr, 0, static_cast<int>(ms)); }

char Zarn_raw_toupper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

int Zarn_raw_equal(const char* first, const char* second) {
  while (*first && *second && Zarn_raw_toupper(*first) == Zarn_raw_toupper(*second)) {
    ++first;
    ++second;
  }
  // Equal only if both strings ended together: for "ab" and "abc" this compares the terminating
  // zero with 'C'.
  return Zarn_raw_toupper(*first) == Zarn_raw_toupper(*second);
}

int Zarn_raw_nequal(const char* first, const char* second, size_t max) {
  while (*first && *second && max) {
    if (Zarn_raw_toupper(*first) != Zarn_raw_toupper(*second)) break;
    --max;
    ++first;
    ++second;
  }
  // All max characters matched, or none were asked for.
  if (max == 0) return 1;
  return Zarn_raw_toupper(*first) == Zarn_raw_toupper(*second);
}

// Adds no terminating zero when src has n or more characters: "abcd" with n = 3 gives just "ABC".
void Zarn_strntoupper(char* dest, const char* src, size_t n) {
  if (n < 1) return;
  do {
    *dest++ = Zarn_raw_toupper(*src);
  } while (*src++ && --n);
}

int zarnx_nonblock(int fd, int nonblock) {
  // The present flags are read first so that the others survive the change.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  flags = nonblock ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags);
}

bool wait_readable(int fd, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, since 0.4 ms cut to 0 would report the time-out early. Waits over an hour are
      // split, and a deadline already past still polls once.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 60 * 60 * 1000));
    }
    int ready = poll(&entry, 1, timeout);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // read(2) tells the rest
    // A time-out after a non-zero wait goes round again to measure what is left.
    if (ready == 0 && timeout == 0) return false;
  }
}

unsigned short zarnx_ultous(unsigned long value) { return static_cast<unsigned short>(value & 0xFFFFUL); }
unsigned char zarnx_ultouc(unsigned long value) { return static_cast<unsigned char>(value & 0xFFUL); }
// Masking off the sign bit keeps the result from being negative: 0x80000001 becomes 1.
int zarnx_ultosi(unsigned long value) { return static_cast<int>(value & 0x7FFFFFFFUL); }
zarn_off_t zarnx_uztoso(size_t value) { return static_cast<zarn_off_t>(value & 0x7FFFFFFFFFFFFFFFULL); }
int zarnx_uztosi(size_t value) { return static_cast<int>(value & 0x7FFFFFFFUL); }
unsigned long zarnx_uztoul(size_t value) { return static_cast<unsigned long>(value); }
unsigned int zarnx_uztoui(size_t value) { return static_cast<unsigned int>(value & 0xFFFFFFFFUL); }
int zarnx_sltosi(long value) {
  return static_cast<int>(static_cast<unsigned long>(value) & 0x7FFFFFFFUL);
}
unsigned int zarnx_sltoui(long value) {
  return static_cast<unsigned int>(static_cast<unsigned long>(value) & 0xFFFFFFFFUL);
}
unsigned short zarnx_sltous(long value) {
  return static_cast<unsigned short>(static_cast<unsigned long>(value) & 0xFFFFUL);
}
ssize_t zarnx_uztosz(size_t value) { return static_cast<ssize_t>(value & 0x7FFFFFFFFFFFFFFFULL); }
size_t zarnx_sotouz(zarn_off_t value) { return static_cast<size_t>(value); }
int zarnx_sztosi(ssize_t value) {
  return static_cast<int>(static_cast<size_t>(value) & 0x7FFFFFFFUL);
}
// Widened with its sign first, so -1 becomes the largest size_t.
size_t zarnx_sitouz(int value) { return static_cast<size_t>(static_cast<long>(value)); }

}  // namespace zarntool
