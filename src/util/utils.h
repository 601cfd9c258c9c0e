// Small shared helpers: monotonic time, sleeping, ASCII-only case folding,
// descriptor modes and narrowing conversions with defined results.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "libzarn/zarn_api.h"

namespace zarntool {

timeval tool_tvnow();
long tool_tvdiff(timeval newer, timeval older);
double tool_tvdiff_secs(timeval newer, timeval older);
long tool_tvlong(timeval t);
void tool_go_sleep(long ms);

char Zarn_raw_toupper(char c);
int Zarn_raw_equal(const char* first, const char* second);
int Zarn_raw_nequal(const char* first, const char* second, size_t max);
void Zarn_strntoupper(char* dest, const char* src, size_t n);

int zarnx_nonblock(int fd, int nonblock);
// Waits until `fd` has bytes to read or is at its end, at most until
// `deadline` (none: no limit). False once the deadline has passed.
bool wait_readable(int fd, const std::optional<std::chrono::steady_clock::time_point>& deadline);

unsigned short zarnx_ultous(unsigned long value);
unsigned char zarnx_ultouc(unsigned long value);
int zarnx_ultosi(unsigned long value);
zarn_off_t zarnx_uztoso(size_t value);
int zarnx_uztosi(size_t value);
unsigned long zarnx_uztoul(size_t value);
unsigned int zarnx_uztoui(size_t value);
int zarnx_sltosi(long value);
unsigned int zarnx_sltoui(long value);
unsigned short zarnx_sltous(long value);
ssize_t zarnx_uztosz(size_t value);
size_t zarnx_sotouz(zarn_off_t value);
int zarnx_sztosi(ssize_t value);
size_t zarnx_sitouz(int value);

}  // namespace zarntool
