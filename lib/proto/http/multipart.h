// A multipart/form-data request body built from a zarn_httppost chain.
// Parts are laid out once at build time (files are stat'ed, not read); the
// body is then streamed by read(), with file data taken from disk in small
// pieces as it is sent, so a large upload never sits in memory.
//
// Several files given for one name (the `more` chain) are sent as repeated
// parts carrying the same name, one part per file.
#pragma once

#include <zarn/zarn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarn::http {

class MultipartBody {
 public:
  // Parts from a source without a size (a pipe, a device, standard input)
  // are held in memory, up to this many bytes; regular files stream.
  static constexpr size_t kMaxHeldBytes = 256u << 20;

  // Waits until `fd` has bytes to read or is at its end; a non-zero code
  // stops the read with it. A transfer passes its own wait, so a pipe whose
  // writer stalls is waited on under the transfer's time limits.
  using WaitReadable = std::function<ZARNcode(int fd)>;

  MultipartBody();
  ~MultipartBody();
  MultipartBody(const MultipartBody&) = delete;
  MultipartBody& operator=(const MultipartBody&) = delete;

  // Lays out the body for `form` with a fresh random boundary. A file that
  // cannot be opened or stat'ed gives ZARNE_READ_ERROR and a message naming
  // it; out of randomness gives ZARNE_FAILED_INIT. Sources without a size
  // are read through `wait_readable` (none: poll(2) without a time limit).
  ZARNcode build(const zarn_httppost* form, const WaitReadable& wait_readable = {});
  // The same with a chosen boundary (tests need exact bytes).
  ZARNcode build_with_boundary(const zarn_httppost* form, const std::string& boundary,
                               const WaitReadable& wait_readable = {});

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>"
  std::string content_type() const;
  // Total body bytes, known before the first read.
  int64_t size() const { return size_; }

  // Copies up to `capacity` next bytes of the body into `buffer`. `got` 0
  // with ZARNE_OK means the body is complete. A file that changed size or
  // cannot be read any more gives ZARNE_READ_ERROR.
  ZARNcode read(char* buffer, size_t capacity, size_t& got);
  // Back to the first byte, for a resend.
  ZARNcode rewind();

  const std::string& error_message() const { return error_message_; }

  // The content type a file part gets when none was given, from its extension.
  static const char* content_type_for_file(const std::string& filename);
  // Makes a name safe inside a quoted header parameter.
  static std::string escape_quoted(const std::string& text);

 private:
  struct Segment {
    std::string literal;  // bytes sent as they are (when path is empty)
    std::string path;     // file whose bytes are sent
    int64_t length = 0;
  };
  struct FileCloser {
    void operator()(std::FILE* file) const;
  };

  ZARNcode lay_out(const zarn_httppost* form);
  ZARNcode add_part(const zarn_httppost& field, const zarn_httppost& item,
                    const std::string& name);
  ZARNcode add_file_data(const std::string& path);
  ZARNcode hold_source(int fd, const std::string& source);
  void add_literal(std::string text);
  ZARNcode fail(ZARNcode code, std::string message);
  ZARNcode read_from_segment(const Segment& segment, char* buffer, size_t capacity,
                             size_t& got);

  std::string boundary_;
  std::vector<Segment> segments_;
  int64_t size_ = 0;
  // Read position: segment index and offset inside it.
  size_t segment_index_ = 0;
  int64_t segment_offset_ = 0;
  std::unique_ptr<std::FILE, FileCloser> open_file_;
  std::string error_message_;
  const WaitReadable* wait_readable_ = nullptr;  // set while build() runs
};

// Random boundary: "------------------------" and 24 hex digits.
ZARNcode make_boundary(std::string& boundary);

}  // namespace zarn::http
