#include "cmdline/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "cmdline/parsers.h"
#include "util/messages.h"

namespace zarntool {

namespace {

constexpr int kOutOfMemory = 27;
constexpr int kTimedOut = 28;
constexpr int kBadUse = 2;

bool from_stdin(const char* name) { return strcmp(name, "-") == 0; }

// A source that can stall: anything but a regular file. A name that cannot
// be looked at is read now, which reports it.
bool may_stall(const char* name) {
  struct stat info {};
  if (from_stdin(name)) return fstat(STDIN_FILENO, &info) == 0 && !S_ISREG(info.st_mode);
  return stat(name, &info) == 0 && !S_ISREG(info.st_mode);
}

struct StreamCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using OwnedStream = std::unique_ptr<FILE, StreamCloser>;

// Opens a data file without waiting for a FIFO's writer: the wait belongs
// to the read, under the time limit.
OwnedStream open_data_file(const char* name) {
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "rb");
  if (!file) close(fd);
  return OwnedStream(file);
}

void warn_unreadable(const TransferSettings& s, const char* name) {
  warnf(s, "Couldn't read data from file \"%s\", this makes an empty POST.\n", name);
}

void report_too_large(const TransferSettings& s, const char* name) {
  zarn_mfprintf(s.global->errors,
                "zarn: data from \"%s\" passes %zu MiB, the most read into memory from a "
                "source that is not a regular file; send a regular file, or stream it with -T\n",
                name, kMaxHeldBytes >> 20);
}

// Reads one source into `contents`, bounded by `limits`; `status` is the
// exit status when a limit stopped it.
bool read_source(const TransferSettings& s, const char* name, DataRead how, ReadLimits& limits,
                 std::string& contents, int& status) {
  OwnedStream opened;
  FILE* file = stdin;
  if (!from_stdin(name)) {
    opened = open_data_file(name);
    file = opened.get();
    if (!file) warn_unreadable(s, name);
  }
  OptString read;
  ArgResult result = how == DataRead::text ? file2string(read, file, &limits)
                                           : file2memory(read, file, &limits);
  if (limits.too_large) {
    report_too_large(s, name);
    status = kBadUse;
    return false;
  }
  if (limits.timed_out) {
    zarn_mfprintf(s.global->errors,
                  "zarn: (28) reading data from \"%s\" did not end within the time limit "
                  "of %g seconds (-m)\n",
                  name, s.max_time);
    status = kTimedOut;
    return false;
  }
  if (result != ARG_OK) {
    status = kOutOfMemory;
    return false;
  }
  contents = read.value_or(std::string());
  return true;
}

}  // namespace

ArgResult read_data_file(const TransferSettings& s, const char* name, DataRead how,
                         std::string& part, bool& deferred) {
  part.clear();
  deferred = may_stall(name);
  if (deferred) return ARG_OK;
  FILE* file = from_stdin(name) ? stdin : fopen(name, "rb");
  if (!file) warn_unreadable(s, name);
  OptString contents;
  ReadLimits limits;
  ArgResult result = how == DataRead::text ? file2string(contents, file, &limits)
                                           : file2memory(contents, file, &limits);
  if (file && !from_stdin(name)) fclose(file);
  if (limits.too_large) {
    report_too_large(s, name);
    return ARG_BAD_USE;
  }
  part = contents.value_or(std::string());
  return result;
}

int read_pending_data(TransferSettings& s) {
  if (s.pending_data.empty()) return 0;
  ReadLimits limits;
  if (long ms = seconds_to_ms(s.max_time); ms > 0)
    limits.deadline = ReadLimits::Clock::now() + std::chrono::milliseconds(ms);
  try {
    // Read in command-line order (two parts from standard input must get
    // what they got before), then fill in from the last, so the offsets of
    // the earlier parts stay valid.
    std::vector<std::string> contents(s.pending_data.size());
    for (size_t i = 0; i < s.pending_data.size(); ++i) {
      const PendingDataFile& pending = s.pending_data[i];
      int status = 0;
      DataRead how = pending.text ? DataRead::text : DataRead::bytes;
      if (!read_source(s, pending.name.c_str(), how, limits, contents[i], status)) return status;
      if (pending.urlencode && !contents[i].empty()) {
        char* encoded = zarn_easy_escape(s.handle, contents[i].data(),
                                         static_cast<int>(contents[i].size()));
        if (!encoded) return kOutOfMemory;
        contents[i] = encoded;
        zarn_free(encoded);
      }
    }
    for (size_t i = s.pending_data.size(); i-- > 0;) {
      const PendingDataFile& pending = s.pending_data[i];
      if (pending.urlencode && contents[i].empty()) {
        // Nothing read: the part is empty and its name goes with it.
        s.data->erase(pending.part_start, pending.insert_at - pending.part_start);
      } else {
        s.data->insert(pending.insert_at, contents[i]);
      }
    }
    s.data_size = static_cast<zarn_off_t>(s.data->size());
    s.pending_data.clear();
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (const std::length_error&) {
    return kOutOfMemory;
  }
  return 0;
}

}  // namespace zarntool
