/*
 * Turns a form chain into the bytes of a multipart/form-data request and hands them out in pieces.
 * A build fixes the boundary, then walks the chain and appends to one list of segments, each
 * either literal bytes or the path and length of a regular file, while adding up the total size.
 * Reading walks that list with an index and an offset and opens a file when its segment is
 * reached. The size and the bytes are there once a build has succeeded, and a rewind replays the
 * same layout.
 */
#include "proto/http/multipart.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "util/strings.h"

namespace zarn::http {
namespace {

constexpr const char* kCrLf = "\r\n";

// A length above zero is taken as given, so the bytes may contain NULs; zero or less means a C
// string that ends at its NUL. Null data gives an empty string.
std::string text_of(const char* data, long length) {
  if (!data) return {};
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string(data);
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the base name first, so that a dot in a directory does not count: "/a.d/file" gives "",
// "/a.d/x.tar.gz" gives ".gz".
std::string extension_of(const std::string& filename) {
  std::string name = base_name(filename);
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Reads errno, so it has to run before a close or another call can change it.
std::string system_reason() { return std::strerror(errno); }

// Blocks until `fd` is readable, for reads outside a transfer.
bool poll_readable(int fd) {
  // The timeout of -1 waits without limit. End of input also ends the wait; the read that follows
  // tells it from data.
  pollfd entry{fd, POLLIN, 0};
  while (poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A descriptor this body opened, closed when it goes.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice.
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string too_large_message(const std::string& source) {
  return "form data from " + source + " is larger than " +
         std::to_string(MultipartBody::kMaxHeldBytes >> 20) +
         " MiB, the most held in memory; name a regular file to send more";
}

}  // namespace

void MultipartBody::FileCloser::operator()(std::FILE* file) const {
  if (file) std::fclose(file);
}

MultipartBody::MultipartBody() = default;
MultipartBody::~MultipartBody() = default;

ZARNcode make_boundary(std::string& boundary) {
  std::array<unsigned char, 12> random;
  // The kernel's generator: a form over plain HTTP need not load OpenSSL.
  if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
    return ZARNE_FAILED_INIT;
  static constexpr char kHex[] = "0123456789abcdef";
  boundary = "------------------------";
  // Each byte becomes two digits, high half first: 0x3f adds "3f". The form data is not searched
  // for the boundary; 96 random bits make a clash practically impossible.
  for (unsigned char byte : random) {
    boundary += kHex[byte >> 4];
    boundary += kHex[byte & 0x0f];
  }
  return ZARNE_OK;
}

const char* MultipartBody::content_type_for_file(const std::string& filename) {
  struct Entry {
    const char* extension;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {".txt", "text/plain"},       {".html", "text/html"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".png", "image/png"},        {".gif", "image/gif"},
      {".json", "application/json"}, {".xml", "application/xml"},
  };
  std::string extension = extension_of(filename);
  for (const Entry& entry : kTypes) {
    // A name without an extension gives an empty string, which matches no entry and gets the
    // default below.
    if (iequals(extension, entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

// A quote or a line break inside a quoted parameter would end it early or
// start a new header line; encode them instead.
std::string MultipartBody::escape_quoted(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': escaped += "%22"; break;
      case '\r': escaped += "%0D"; break;
      case '\n': escaped += "%0A"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string MultipartBody::content_type() const {
  return "multipart/form-data; boundary=" + boundary_;
}

ZARNcode MultipartBody::fail(ZARNcode code, std::string message) {
  error_message_ = std::move(message);
  return code;
}

ZARNcode MultipartBody::build(const zarn_httppost* form, const WaitReadable& wait_readable) {
  std::string boundary;
  if (make_boundary(boundary) != ZARNE_OK) {
    return fail(ZARNE_FAILED_INIT, "no random data for the multipart boundary");
  }
  return build_with_boundary(form, boundary, wait_readable);
}

ZARNcode MultipartBody::build_with_boundary(const zarn_httppost* form,
                                            const std::string& boundary,
                                            const WaitReadable& wait_readable) {
  // Clears what an earlier build left. The boundary has to be stored before lay_out, which writes
  // it into the delimiter lines.
  boundary_ = boundary;
  segments_.clear();
  size_ = 0;
  error_message_.clear();
  open_file_.reset();
  segment_index_ = 0;
  segment_offset_ = 0;
  // Borrowed only while lay_out runs, because the caller's function object may be gone afterwards.
  // Null makes hold_source fall back to poll_readable.
  wait_readable_ = wait_readable ? &wait_readable : nullptr;
  ZARNcode code = lay_out(form);
  wait_readable_ = nullptr;
  // A failed layout leaves no half body behind: the size is 0 and read() reports the end at once.
  // The message stays for the caller.
  if (code != ZARNE_OK) {
    segments_.clear();
    size_ = 0;
  }
  return code;
}

void MultipartBody::add_literal(std::string text) {
  // Held data comes in here too, so a part's headers, its in-memory contents and the line break
  // after them end up in one segment.
  if (text.empty()) return;
  size_ += static_cast<int64_t>(text.size());
  // Runs of header text merge into one segment.
  if (!segments_.empty() && segments_.back().path.empty()) {
    segments_.back().literal += text;
    segments_.back().length += static_cast<int64_t>(text.size());
    return;
  }
  Segment segment;
  segment.length = static_cast<int64_t>(text.size());
  segment.literal = std::move(text);
  segments_.push_back(std::move(segment));
}

// Reads a source without a size up front (standard input, a pipe, a
// device) to its end and holds it, up to kMaxHeldBytes. Each read waits for
// the descriptor first, so a stalled writer is waited on, not read(2).
ZARNcode MultipartBody::hold_source(int fd, const std::string& source) {
  std::string data;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    if (wait_readable_) {
      // A failed wait (the time limit, an abort) carries the transfer's message.
      if (ZARNcode rc = (*wait_readable_)(fd)) return rc;
    } else if (!poll_readable(fd)) {
      return fail(ZARNE_READ_ERROR, "cannot wait for form data from " + source + ": " +
                                        system_reason());
    }
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      // Neither is a failure: a signal interrupted the read, or the non-blocking descriptor had
      // nothing after all. The loop waits again.
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(ZARNE_READ_ERROR, "cannot read form data from " + source + ": " +
                                        system_reason());
    }
    // Checked before appending, so the held data never passes the limit; exactly kMaxHeldBytes is
    // still accepted. The limit counts per source, not for the whole form.
    if (data.size() + static_cast<size_t>(got) > kMaxHeldBytes) {
      return fail(ZARNE_READ_ERROR, too_large_message(source));
    }
    data.append(buffer.data(), static_cast<size_t>(got));
  }
  add_literal(std::move(data));
  return ZARNE_OK;
}

// Regular files are sent from disk later; anything without a size up front
// (standard input as "-", a pipe) is read now. A pipe is opened without
// blocking: a reader that waits for its writer waits in hold_source.
ZARNcode MultipartBody::add_file_data(const std::string& path) {
  if (path == "-") return hold_source(STDIN_FILENO, "standard input");
  OwnedDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || fstat(file.get(), &info) != 0) {
    return fail(ZARNE_READ_ERROR, "cannot open form file " + path + ": " + system_reason());
  }
  if (!S_ISREG(info.st_mode)) return hold_source(file.get(), path);
  // An empty file must not become a segment: fread would return 0 for it, and read_from_segment
  // would report that it shrank.
  if (info.st_size == 0) return ZARNE_OK;
  Segment segment;
  // Only the path and length are kept. The descriptor closes on return and read_from_segment opens
  // the path again, so the file has to stay in place until the body is sent.
  segment.path = path;
  segment.length = static_cast<int64_t>(info.st_size);
  size_ += segment.length;
  segments_.push_back(std::move(segment));
  return ZARNE_OK;
}

// The name and extra headers come from `field`, the head of a `more` chain; contents, file name
// and type come from `item`, so files sent under one name keep their own.
ZARNcode MultipartBody::add_part(const zarn_httppost& field, const zarn_httppost& item,
                                 const std::string& name) {
  // For a file part the contents are its path. READFILE sends the file's bytes as a plain field
  // value, with a file name only if showfilename is set.
  const bool upload = (item.flags & ZARN_HTTPPOST_FILENAME) != 0;
  const bool from_file = upload || (item.flags & ZARN_HTTPPOST_READFILE) != 0;
  const bool buffer = (item.flags & (ZARN_HTTPPOST_BUFFER | ZARN_HTTPPOST_PTRBUFFER)) != 0;
  const std::string contents = text_of(item.contents, item.contentslength);

  std::string shown_name;
  if (item.showfilename) {
    shown_name = item.showfilename;
  } else if (upload) {
    shown_name = base_name(contents);
  }
  std::string type;
  if (item.contenttype) {
    type = item.contenttype;
  } else if (upload) {
    type = content_type_for_file(contents);
  } else if (buffer) {
    type = content_type_for_file(shown_name);
  }

  std::string head = "--" + boundary_ + kCrLf;
  head += "Content-Disposition: form-data; name=\"" + escape_quoted(name) + "\"";
  // An upload of "/tmp/a.png" without a name or type of its own gets filename="a.png" and
  // image/png. A buffer part gets the parameter even when its name is empty.
  if ((upload || buffer) || !shown_name.empty()) {
    head += "; filename=\"" + escape_quoted(shown_name) + "\"";
  }
  head += kCrLf;
  if (!type.empty()) head += "Content-Type: " + type + kCrLf;
  for (const zarn_slist* line = field.contentheader; line; line = line->next) {
    if (line->data) head += std::string(line->data) + kCrLf;
  }
  head += kCrLf;
  add_literal(std::move(head));

  if (from_file) {
    ZARNcode code = add_file_data(contents);
    if (code != ZARNE_OK) return code;
  } else if (buffer) {
    add_literal(text_of(item.buffer, item.bufferlength));
  } else {
    add_literal(contents);
  }
  // This line break belongs to the delimiter that follows, not to the data, so empty contents need
  // it too.
  add_literal(kCrLf);
  return ZARNE_OK;
}

// The inner loop starts at the field itself, then follows its `more` chain. A null form gives only
// the closing line: with boundary "b" that is "--b--" and CRLF, a size of 7.
ZARNcode MultipartBody::lay_out(const zarn_httppost* form) {
  for (const zarn_httppost* field = form; field; field = field->next) {
    const std::string name = text_of(field->name, field->namelength);
    for (const zarn_httppost* item = field; item; item = item->more) {
      ZARNcode code = add_part(*field, *item, name);
      if (code != ZARNE_OK) return code;
    }
  }
  add_literal("--" + boundary_ + "--" + kCrLf);
  return ZARNE_OK;
}

ZARNcode MultipartBody::rewind() {
  // An open file has been read up to the old offset, so it must be opened afresh.
  open_file_.reset();
  segment_index_ = 0;
  segment_offset_ = 0;
  return ZARNE_OK;
}

ZARNcode MultipartBody::read_from_segment(const Segment& segment, char* buffer,
                                          size_t capacity, size_t& got) {
  // Limits reading to the length taken at build time, so a file that grew since is cut there and
  // the total still matches size().
  size_t left = static_cast<size_t>(segment.length - segment_offset_);
  size_t want = std::min(left, capacity);
  if (segment.path.empty()) {
    std::memcpy(buffer, segment.literal.data() + segment_offset_, want);
    got = want;
    return ZARNE_OK;
  }
  if (!open_file_) {
    open_file_.reset(std::fopen(segment.path.c_str(), "rb"));
    if (!open_file_) {
      return fail(ZARNE_READ_ERROR,
                  "cannot open form file " + segment.path + ": " + system_reason());
    }
    if (segment_offset_ > 0 &&
        fseeko(open_file_.get(), static_cast<off_t>(segment_offset_), SEEK_SET) != 0) {
      return fail(ZARNE_READ_ERROR, "cannot seek in form file " + segment.path);
    }
  }
  got = std::fread(buffer, 1, want, open_file_.get());
  // `want` is above zero here, so no bytes means a read error or a file that ended before its
  // recorded length.
  if (got == 0) {
    if (std::ferror(open_file_.get())) {
      return fail(ZARNE_READ_ERROR,
                  "cannot read form file " + segment.path + ": " + system_reason());
    }
    return fail(ZARNE_READ_ERROR, "form file " + segment.path + " shrank while being sent");
  }
  return ZARNE_OK;
}

ZARNcode MultipartBody::read(char* buffer, size_t capacity, size_t& got) {
  got = 0;
  // Fills the buffer across segments. With 100 literal bytes, a file of 50 and a capacity of 120,
  // the first call gives 100 + 20, the second 30 and the third 0. A short fread just goes round
  // again.
  while (got < capacity && segment_index_ < segments_.size()) {
    const Segment& segment = segments_[segment_index_];
    size_t part = 0;
    ZARNcode code = read_from_segment(segment, buffer + got, capacity - got, part);
    if (code != ZARNE_OK) return code;
    got += part;
    segment_offset_ += static_cast<int64_t>(part);
    if (segment_offset_ == segment.length) {
      open_file_.reset();
      ++segment_index_;
      segment_offset_ = 0;
    }
  }
  return ZARNE_OK;
}

}  // namespace zarn::http
