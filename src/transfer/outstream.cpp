/*
 * Carries a transfer's body, or its header dump, from opening the target to closing it. A stream
 * is first reset to standard output and may then be bound to a file: a resumed file is opened at
 * once for appending, while a new one is created by tool_write_cb on the first block.
 * outstream_discard_for_retry rolls the file back between attempts, and outstream_finish closes
 * it, settles the result and clears the stream. A null destination together with a file name means
 * that the file is still to be created.
 */
#include "transfer/outstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>

#include "transfer/header_cb.h"
#include "util/messages.h"

namespace zarntool {

namespace {

constexpr ZARNINFO kRemoteFileTimeInfo = static_cast<ZARNINFO>(0x20000E);

constexpr size_t kFileBufferSize = 16 * 1024;

// Large blocks bypass the stdio buffer, which would otherwise copy their
// tail; small ones are gathered there.
size_t write_block(FILE* stream, bool own_buffer, const char* data, size_t length) {
  // own_buffer is true just for files created by tool_write_cb; standard output and resumed files
  // go through fwrite whatever the size.
  if (!own_buffer || length < kFileBufferSize) return fwrite(data, 1, length, stream);
  // Bytes still in the stdio buffer must reach the file before the direct write, or the blocks
  // would land out of order.
  if (fflush(stream) != 0) return 0;
  int fd = fileno(stream);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The short count goes back through tool_write_cb, where it differs from the block size.
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// A name taken from a server header: existence check and creation are one
// step, so the file cannot appear (or be a planted link) in between.
FILE* create_exclusive(const char* name, TransferSettings& settings) {
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    int error = errno;
    if (error == EEXIST)
      warnf(settings, "Refusing to overwrite %s: %s\n", name, strerror(EEXIST));
    else
      warnf(settings, "Failed to create the file %s: %s\n", name, strerror(error));
    return nullptr;
  }
  FILE* stream = fdopen(fd, "wb");
  if (!stream) {
    // Warns before closing, since close could change errno. Once fdopen succeeds, the stream owns
    // the descriptor.
    warnf(settings, "Failed to create the file %s: %s\n", name, strerror(errno));
    close(fd);
  }
  return stream;
}

FILE* create_truncating(const char* name, TransferSettings& settings) {
  FILE* stream = fopen(name, "wb");
  if (!stream) warnf(settings, "Failed to create the file %s: %s\n", name, strerror(errno));
  return stream;
}

}  // namespace

size_t tool_write_cb(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<OutStream*>(user);
  size_t block = size * count;
  // A value that differs from the block size: 1 for an empty block, 0 for any other.
  size_t failure = block ? 0 : 1;
  if (!out->settings) return failure;
  TransferSettings& settings = *out->settings;

  if (!out->destination) {
    if (!out->file_name || !*out->file_name) {
      warnf(settings, "Remote filename has no length!\n");
      return failure;
    }
    FILE* created = out->name_from_header ? create_exclusive(out->file_name, settings)
                                          : create_truncating(out->file_name, settings);
    if (!created) return failure;
    out->buffer = std::make_unique_for_overwrite<char[]>(kFileBufferSize);
    // setvbuf has to come before any other operation on the stream. The buffer belongs to the
    // OutStream and must live until fclose.
    setvbuf(created, out->buffer.get(), _IOFBF, kFileBufferSize);
    out->regular_file = true;
    out->opened_here = true;
    out->destination = created;
    out->bytes_written = 0;
    out->start_size = 0;
  }

  size_t written = write_block(out->destination, out->buffer != nullptr, data, block);
  if (written == block) out->bytes_written += static_cast<int64_t>(block);

  if (settings.read_busy) {
    // Cleared before the call, so that a new value set while the transfer resumes is not
    // overwritten.
    settings.read_busy = 0;
    zarn_easy_pause(settings.handle, ZARNPAUSE_CONT);
  }
  // With no_buffer, a failed flush fails the block even if fwrite accepted all of it.
  if (settings.no_buffer && fflush(out->destination) != 0) return failure;
  return written;
}

int fwrite_xattr(ZARN*, int) { return 0; }

// Any file the stream opened must be closed beforehand, because the assignment drops the pointer
// without fclose.
void outstream_reset(OutStream& out, TransferSettings& settings) {
  out = OutStream{};
  out.destination = stdout;
  out.settings = &settings;
}

// Needs outstream_reset first, for out.settings. The name is borrowed and must stay valid until
// outstream_finish.
int outstream_bind_file(OutStream& out, const char* name) {
  TransferSettings& settings = *out.settings;
  if (settings.continue_at_current) {
    struct stat info {};
    // A file of 500 bytes gives continue_at 500, so it is opened for appending with start_size
    // 500. A missing file gives 0 and is created on the first block instead.
    settings.continue_at = stat(name, &info) == 0 ? info.st_size : 0;
  }
  if (settings.continue_at) {
    FILE* appended = fopen(name, "ab");
    if (!appended) {
      helpf(settings.global->errors, "Can't open '%s'!\n", name);
      return ZARNE_WRITE_ERROR;
    }
    out.opened_here = true;
    out.destination = appended;
    out.start_size = settings.continue_at;
  } else {
    out.destination = nullptr;
  }
  out.file_name = name;
  out.regular_file = true;
  return 0;
}

// A successful transfer without a single body byte (an empty file, a 204)
// still leaves the file it was asked to write. Not when a time condition
// held the body back: the local copy must stay as it is then.
int create_unwritten_file(OutStream& out, int result) {
  if (result != 0 || !out.settings || !out.regular_file || out.destination || !out.file_name ||
      !*out.file_name)
    return result;
  long condition_unmet = 0;
  if (zarn_easy_getinfo(out.settings->handle, ZARNINFO_CONDITION_UNMET, &condition_unmet) ==
          ZARNE_OK &&
      condition_unmet)
    return result;
  TransferSettings& settings = *out.settings;
  FILE* created = out.name_from_header ? create_exclusive(out.file_name, settings)
                                       : create_truncating(out.file_name, settings);
  if (!created) return ZARNE_WRITE_ERROR;
  out.opened_here = true;
  out.destination = created;
  return result;
}

int outstream_finish(OutStream& out, int result, HeaderCallbackData* header_data) {
  TransferSettings* settings = out.settings;
  // Runs before the attribute and close steps so that they also cover a file created only now.
  result = create_unwritten_file(out, result);
  if (settings && result == 0 && settings->xattr && out.opened_here && out.destination &&
      fwrite_xattr(settings->handle, fileno(out.destination)) != 0)
    warnf(*settings, "Error setting extended attributes: %s\n", strerror(errno));

  int closed = 0;
  // Lets the message below fall back to "write error" when the close fails without setting errno.
  errno = 0;
  if (out.opened_here && out.destination)
    closed = fclose(out.destination);
  else if (!out.regular_file && out.destination)
    closed = fflush(out.destination);
  // An earlier failure keeps its own code; a close error replaces only success.
  if (result == 0 && closed != 0) {
    FILE* errors = settings && settings->global ? settings->global->errors : stderr;
    zarn_mfprintf(errors, "(%d) Failed writing body: %s\n", ZARNE_WRITE_ERROR,
                  errno ? strerror(errno) : "write error");
    result = ZARNE_WRITE_ERROR;
  }

  // Comes after fclose, whose final flush would otherwise move the modification time again. A
  // filetime that stays at -1 leaves the file's times alone.
  if (result == 0 && settings && settings->remote_time && out.regular_file && out.file_name) {
    long filetime = -1;
    if (zarn_easy_getinfo(settings->handle, kRemoteFileTimeInfo, &filetime) == ZARNE_OK &&
        filetime >= 0) {
      utimbuf times{static_cast<time_t>(filetime), static_cast<time_t>(filetime)};
      utime(out.file_name, &times);
    }
  }

  if (header_data) header_data->body = nullptr;
  // Frees the stdio buffer as well, so this must follow fclose.
  out = OutStream{};
  return result;
}

// Does nothing when no bytes were counted or there is no file name, as with standard output. For a
// file resumed at 500 bytes that gained 300, it cuts back to 500, not to zero.
int outstream_discard_for_retry(OutStream& out) {
  if (!out.bytes_written || !out.file_name || !out.destination) return 0;
  TransferSettings& settings = *out.settings;
  FILE* errors = settings.global->errors;
  if (!settings.global->mute)
    zarn_mfprintf(errors, "Throwing away %ld bytes\n", static_cast<long>(out.bytes_written));
  // Empties the stdio buffer first; otherwise old bytes could be written after the truncation.
  fflush(out.destination);
  if (ftruncate(fileno(out.destination), out.start_size) != 0) {
    if (!settings.global->mute) zarn_mfprintf(errors, "failed to truncate, exiting\n");
    return ZARNE_WRITE_ERROR;
  }
  // ftruncate does not move the file position, so without this seek a retry could leave a gap of
  // zero bytes.
  fseek(out.destination, 0, SEEK_END);
  out.bytes_written = 0;
  return 0;
}

int header_dump_open(OutStream& dump, TransferSettings& settings) {
  outstream_reset(dump, settings);
  if (!settings.dump_header || *settings.dump_header == "-") return 0;
  FILE* stream = fopen(settings.dump_header->c_str(), "wb");
  if (!stream) {
    output_failed(*settings.global, "header dump", settings.dump_header->c_str(), errno);
    return ZARNE_WRITE_ERROR;
  }
  // Borrowed from the settings, whose dump_header must not change until header_dump_close.
  dump.file_name = settings.dump_header->c_str();
  dump.regular_file = true;
  dump.opened_here = true;
  dump.destination = stream;
  return 0;
}

int header_dump_close(OutStream& dump) {
  int result = 0;
  if (dump.opened_here && dump.destination) {
    errno = 0;
    // Read before fclose, after which the stream may no longer be used. A failure that
    // dump_header_block has already reported is not repeated and leaves the result at 0.
    const bool failed = ferror(dump.destination) != 0;
    if ((fclose(dump.destination) != 0 || failed) && !dump.write_failed) {
      output_failed(*dump.settings->global, "header dump", dump.file_name, errno);
      result = ZARNE_WRITE_ERROR;
    }
  }
  dump = OutStream{};
  return result;
}

}  // namespace zarntool
