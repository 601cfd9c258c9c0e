// Where a transfer's body (or the operation's header dump) goes: standard
// output, a file created on the first block, or a file resumed by appending.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/settings.h"

namespace zarntool {

struct HeaderCallbackData;

struct OutStream {
  const char* file_name = nullptr;  // borrowed unless owned_name holds it
  bool name_owned = false;
  bool name_from_header = false;    // must never replace an existing file
  bool regular_file = false;
  bool opened_here = false;
  FILE* destination = nullptr;
  TransferSettings* settings = nullptr;
  int64_t bytes_written = 0;
  int64_t start_size = 0;
  bool write_failed = false;        // reported already: said once, not at every later write
  std::string owned_name;
  // The stdio buffer of a file created here; given explicitly so that stdio
  // does not probe the new file (fstat, terminal ioctl) on its first write.
  std::unique_ptr<char[]> buffer;
};

// The library's write callback; user data is an OutStream.
size_t tool_write_cb(char* data, size_t size, size_t count, void* user);
// Extended-attribute hook: stores nothing and reports success.
int fwrite_xattr(ZARN* handle, int descriptor);

// Cleared, aimed at standard output.
void outstream_reset(OutStream& out, TransferSettings& settings);
// Aims the stream at `name`; resumes by appending when continue_at is set.
// Returns 0, or 23 after "Can't open '%s'!" when the resume file fails.
int outstream_bind_file(OutStream& out, const char* name);
// Closes or flushes, sets the remote time; returns the (possibly changed) result.
int outstream_finish(OutStream& out, int result, HeaderCallbackData* header_data);
// Truncates what an attempt wrote before a retry; 23 when that fails.
int outstream_discard_for_retry(OutStream& out);

// The operation's --dump-header stream; 23 after a warning when it cannot be opened.
int header_dump_open(OutStream& dump, TransferSettings& settings);
// 23 when the dump file could not be written to the end (reported then).
int header_dump_close(OutStream& dump);

}  // namespace zarntool
