// Turning option arguments into values: numbers, file contents, protocol
// sets, enumerated words and list elements.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "cmdline/args.h"
#include "core/settings.h"

namespace zarntool {

ArgResult str2num(long& value, const char* text);
ArgResult str2unum(long& value, const char* text);
ArgResult str2double(double& value, const char* text);
ArgResult str2udouble(double& value, const char* text);
ArgResult str2offset(zarn_off_t& value, const char* text);
// A duration in seconds that the library takes in milliseconds: like
// str2udouble, but "nan", "inf" and values whose milliseconds would not fit
// a long are ARG_BAD_NUMBER.
ArgResult str2seconds(double& value, const char* text);
// Whole seconds the tool itself counts in milliseconds (--retry-delay):
// like str2unum, with the same upper bound.
ArgResult str2useconds(long& value, const char* text);
// Milliseconds of a str2seconds value. A positive duration never becomes 0,
// which would mean "no limit".
long seconds_to_ms(double seconds);

// Data read into memory from a stream that is not a regular file (a pipe,
// a device, standard input) is limited to this; past it the readers below
// give ARG_NO_MEMORY and set `too_large`. Regular files are read whole.
inline constexpr size_t kMaxHeldBytes = 256u << 20;

// What bounds a read into memory besides kMaxHeldBytes, and which limit
// stopped it. A stream that is not a regular file is waited on with poll(2)
// until `deadline` (none: no time limit); past it the readers give
// ARG_NO_MEMORY and set `timed_out`.
struct ReadLimits {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  bool too_large = false;
  bool timed_out = false;
};

// Reads a text file as one line: line ends are dropped and lines are joined.
// `text` stays absent when the stream is null or held nothing.
ArgResult file2string(OptString& text, FILE* stream, ReadLimits* limits = nullptr);
// Reads a stream byte for byte; `bytes` stays absent when nothing was read.
ArgResult file2memory(OptString& bytes, FILE* stream, ReadLimits* limits = nullptr);

// Applies a comma-separated list of protocol words ("+http", "-ftp", "=all")
// to `protocols`. Returns 1 for a malformed word, else 0.
int proto2num(const TransferSettings& settings, long& protocols, const char* text);

int ftpfilemethod(const TransferSettings& settings, const char* word);
int ftpcccmethod(const TransferSettings& settings, const char* word);
long delegation(const TransferSettings& settings, const char* word);

ArgResult add2list(SList& list, const char* text);
// Blanks a secret in place, keeping its length, so process listings hide it.
void cleanarg(char* text);

}  // namespace zarntool
