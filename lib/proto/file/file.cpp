// file:// transfers: local files streamed through the same delivery path as
// network bodies, so callbacks, limits, ranges and the meter all apply.
#include "proto/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/transfer.h"
#include "util/dates.h"
#include "util/strings.h"
#include "util/unique_fd.h"

namespace zarn {

namespace {

// The byte span to send: [first, first + length), length -1 meaning "to the end".
struct Span {
  zarn_off_t first = 0;
  zarn_off_t length = -1;
};

// `out` is written only on success; a failed parse leaves the caller's value alone.
bool parse_offset(std::string_view text, zarn_off_t& out) {
  long long value = 0;
  if (!parse_decimal(text, value)) return false;
  out = static_cast<zarn_off_t>(value);
  return true;
}

ZARNcode range_error(Transfer& t, const std::string& range) {
  return t.failf(ZARNE_RANGE_ERROR, "Invalid byte range '%s' for a local file", range.c_str());
}

// Turns "a-b", "a-" or "-n" into a span of a file of `size` bytes (-1 unknown).
// Only the first range of a comma list is served.
ZARNcode range_span(Transfer& t, zarn_off_t size, Span& span) {
  // The caller must have checked that a range is set and not empty, as choose_span does.
  const std::string& text = *t.opts.range;
  std::string_view first(text);
  size_t comma = first.find(',');
  if (comma != std::string_view::npos) {
    first = first.substr(0, comma);
    t.infof("Serving only the first range of '%s' from a local file", text.c_str());
  }
  while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
  while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
  size_t dash = first.find('-');
  if (dash == std::string_view::npos) return range_error(t, text);
  std::string_view from_text = first.substr(0, dash);
  std::string_view to_text = first.substr(dash + 1);
  zarn_off_t from = 0;
  zarn_off_t to = 0;
  // Suffix form, counted back from the end: "-10" of 100 bytes gives first 90, length 10. A suffix
  // longer than the file is cut to all of it: "-200" gives first 0, length 100.
  if (from_text.empty()) {
    if (!parse_offset(to_text, to)) return range_error(t, text);
    if (size < 0) return t.failf(ZARNE_RANGE_ERROR, "A suffix range needs a file of known size");
    span.first = std::max<zarn_off_t>(0, size - to);
    span.length = size - span.first;
    return ZARNE_OK;
  }
  if (!parse_offset(from_text, from)) return range_error(t, text);
  // Only a known size can refuse a start. Offsets count from 0, so in a file of 100 bytes 99 is
  // the last valid start and 100 fails.
  if (size >= 0 && from >= size && size > 0) {
    return t.failf(ZARNE_RANGE_ERROR, "Range start %" PRId64 " is beyond the file's %" PRId64
                   " bytes", from, size);
  }
  span.first = from;
  if (to_text.empty()) {
    span.length = size >= 0 ? size - from : -1;
    return ZARNE_OK;
  }
  if (!parse_offset(to_text, to) || to < from) return range_error(t, text);
  // The end is inclusive, hence size - 1 here and the + 1 below. "40-99" of 50 bytes becomes 40 to
  // 49, length 10. As `from` is already known to be below a known size, the cut leaves at least
  // one byte.
  if (size >= 0) to = std::min(to, size - 1);
  span.length = to - from + 1;
  return ZARNE_OK;
}

// A range wins over a resume offset, which is then ignored. Resuming exactly at the file's end is
// allowed and gives length 0, so fetching a finished file again is no error. A negative offset
// starts at byte 0.
ZARNcode choose_span(Transfer& t, zarn_off_t size, Span& span) {
  if (t.opts.range && !t.opts.range->empty()) return range_span(t, size, span);
  zarn_off_t resume = t.opts.resume_from;
  if (resume > 0) {
    if (size >= 0 && resume > size) {
      return t.failf(ZARNE_BAD_DOWNLOAD_RESUME,
                     "Cannot resume at offset %" PRId64 ": the file has only %" PRId64 " bytes",
                     resume, size);
    }
    span.first = resume;
  }
  span.length = size >= 0 ? size - span.first : -1;
  return ZARNE_OK;
}

// A negative length means the size is unknown, and the Content-Length line is left out instead of
// announcing a wrong number.
ZARNcode send_headers(Transfer& t, zarn_off_t length, time_t mtime) {
  std::vector<std::string> lines;
  if (length >= 0) lines.push_back("Content-Length: " + std::to_string(length) + "\r\n");
  lines.push_back("Accept-ranges: bytes\r\n");
  lines.push_back("Last-Modified: " + http_date(mtime) + "\r\n");
  for (const std::string& line : lines) {
    if (ZARNcode rc = t.deliver_header(line.data(), line.size())) return rc;
  }
  return ZARNE_OK;
}

// Moves to `offset`, reading and dropping bytes where seeking is impossible.
ZARNcode skip_to(Transfer& t, int fd, zarn_off_t offset, const std::string& path,
                 std::vector<char>& buffer) {
  // A pipe cannot seek, so lseek fails there and the loop below reads up to the offset instead.
  // That relies on the descriptor still standing at its start, so this must come before any other
  // read.
  if (offset == 0 || lseek(fd, offset, SEEK_SET) == offset) return ZARNE_OK;
  zarn_off_t left = offset;
  while (left > 0) {
    // Never asks for more than is left to skip, since a byte read past the offset could not be put
    // back and would be missing from the body.
    ssize_t n = read(fd, buffer.data(), static_cast<size_t>(
                                            std::min<zarn_off_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return t.failf(ZARNE_READ_ERROR, "Failed reading %s: %s", path.c_str(), strerror(errno));
    }
    if (n == 0) return t.failf(ZARNE_BAD_DOWNLOAD_RESUME, "%s ended before the offset", path.c_str());
    left -= n;
  }
  return ZARNE_OK;
}

// Run after each block by both directions: tick comes first, so a transfer it ends does not sit
// out the hold.
ZARNcode pace(Transfer& t, int hold_ms) {
  if (ZARNcode rc = t.tick()) return rc;
  return hold_ms > 0 ? t.idle(hold_ms) : ZARNE_OK;
}

ZARNcode stream_body(Transfer& t, int fd, Span span, const std::string& path) {
  std::vector<char> buffer(t.buffer_size());
  if (ZARNcode rc = skip_to(t, fd, span.first, path, buffer)) return rc;
  zarn_off_t left = span.length;
  // A negative count never changes and so means "until end of file"; a positive one counts down to
  // 0. With 10000 bytes and a 4096-byte buffer the reads ask for 4096, 4096 and 1808.
  while (left != 0) {
    size_t want = buffer.size();
    if (left > 0) want = static_cast<size_t>(std::min<zarn_off_t>(left, want));
    ssize_t n = read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return t.failf(ZARNE_READ_ERROR, "Failed reading %s: %s", path.c_str(), strerror(errno));
    }
    // End of file is normal for an open-ended span, but with a counted span it means bytes already
    // promised will not come.
    if (n == 0) {
      if (left > 0) {
        return t.failf(ZARNE_PARTIAL_FILE, "%s shrank while being read; %" PRId64
                       " bytes missing", path.c_str(), left);
      }
      break;
    }
    if (ZARNcode rc = t.deliver_body(buffer.data(), static_cast<size_t>(n))) return rc;
    if (left > 0) left -= n;
    if (ZARNcode rc = pace(t, t.recv_hold_ms())) return rc;
  }
  return ZARNE_OK;
}

ZARNcode open_error(Transfer& t, const std::string& path, int error) {
  return t.failf(ZARNE_FILE_COULDNT_READ_FILE, "Couldn't open file %s: %s", path.c_str(),
                 strerror(error));
}

ZARNcode download(Transfer& t, const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return open_error(t, path, errno);
  // Asks about the open descriptor, not the path, so the type, size and time belong to the very
  // file that is read even if the name is replaced meanwhile.
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) return open_error(t, path, errno);
  // Opening a directory for reading succeeds, so it has to be refused here, with the error text
  // the system itself would use.
  if (S_ISDIR(st.st_mode)) return open_error(t, path, EISDIR);
  // Pipes and devices have no meaningful st_size; -1 carries "unknown" through the span, the meter
  // and the headers.
  zarn_off_t size = S_ISREG(st.st_mode) ? static_cast<zarn_off_t>(st.st_size) : -1;
  // Files under /proc report 0 whatever they hold: no limit for a range.
  const zarn_off_t span_limit = size == 0 ? -1 : size;

  // Set before the time condition is tested, so the caller learns the file's time even when the
  // condition skips the body.
  if (t.opts.filetime) t.info.filetime = static_cast<long>(st.st_mtime);
  if (!t.time_condition_met(st.st_mtime)) return ZARNE_OK;
  Span span;
  if (ZARNcode rc = choose_span(t, span_limit, span)) return rc;
  // Measures what would be sent, not the whole file: a 10-byte range of a huge file passes. An
  // unknown length is -1 and is not refused here.
  if (t.opts.maxfilesize > 0 && span.length > t.opts.maxfilesize) {
    return t.failf(ZARNE_FILESIZE_EXCEEDED, "Maximum file size exceeded");
  }
  t.set_download_total(span.length);
  t.mark_pretransfer();
  // Gets `size`, not `span_limit`, so an empty file still announces a length of 0. The span was
  // chosen earlier, so a bad range fails a headers-only request too.
  if (t.opts.nobody) return send_headers(t, size, st.st_mtime);
  t.mark_starttransfer();
  // The size only announces the body: files under /proc and /sys report 0
  // or a page whatever they hold, so all but a range is read to the end.
  const bool ranged = t.opts.range && !t.opts.range->empty();
  // Comes after the total was set, so progress still has the expected length while the read goes
  // on to the real end of the file.
  if (!ranged) span.length = -1;
  return stream_body(t, fd.get(), span, path);
}

// Opens the upload target: appended to, resumed at an offset, or replaced.
ZARNcode open_target(Transfer& t, const std::string& path, int& fd_out, zarn_off_t& offset) {
  // A resume offset takes precedence over append, and a negative one stands for the target's
  // current end. With any offset but 0 the file is opened without O_TRUNC, because what it holds
  // must survive.
  offset = t.opts.resume_from;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (t.opts.append && offset == 0) {
    flags |= O_APPEND;
  } else if (offset == 0) {
    flags |= O_TRUNC;
  }
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) {
    return t.failf(ZARNE_WRITE_ERROR, "Can't open %s for writing: %s", path.c_str(),
                   strerror(errno));
  }
  // Handed over before the checks below can fail, so the caller has to close it on an error return
  // as well.
  fd_out = fd;
  if (offset == 0) return ZARNE_OK;
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    return t.failf(ZARNE_WRITE_ERROR, "Can't inspect %s: %s", path.c_str(), strerror(errno));
  }
  if (offset < 0) offset = static_cast<zarn_off_t>(st.st_size);  // resume at the end
  // Resuming past the end would leave a run of zero bytes in the target.
  if (S_ISREG(st.st_mode) && offset > static_cast<zarn_off_t>(st.st_size)) {
    return t.failf(ZARNE_BAD_DOWNLOAD_RESUME,
                   "Cannot resume the upload at byte %" PRId64 ": %s holds only %" PRId64
                   " bytes", offset, path.c_str(), static_cast<zarn_off_t>(st.st_size));
  }
  // What follows the offset is replaced by the resumed data.
  if (S_ISREG(st.st_mode) && (ftruncate(fd, offset) != 0 || lseek(fd, offset, SEEK_SET) < 0)) {
    return t.failf(ZARNE_WRITE_ERROR, "Can't position %s at byte %" PRId64 ": %s", path.c_str(),
                   offset, strerror(errno));
  }
  return ZARNE_OK;
}

// write may take only part of the block; the loop moves on by what was taken and counts just that,
// so progress stays right if a later write fails.
ZARNcode write_all(Transfer& t, int fd, const char* data, size_t length, const std::string& path) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return t.failf(ZARNE_WRITE_ERROR, "Failed writing to %s: %s", path.c_str(), strerror(errno));
    }
    data += n;
    length -= static_cast<size_t>(n);
    t.count_upload(static_cast<size_t>(n));
  }
  return ZARNE_OK;
}

ZARNcode upload(Transfer& t, const std::string& path) {
  int raw_fd = -1;
  zarn_off_t offset = 0;
  // The descriptor has no owner yet at this point. It is -1 if the open itself failed and must be
  // closed by hand if a later step did.
  if (ZARNcode rc = open_target(t, path, raw_fd, offset)) {
    if (raw_fd >= 0) close(raw_fd);
    return rc;
  }
  UniqueFd fd(raw_fd);
  // Uses the offset open_target settled on, not the option. With resume_from -1, a target of 400
  // bytes and a source of 1000, the first 400 source bytes are skipped and the total becomes 600.
  // An append has offset 0 and sends the whole source.
  if (ZARNcode rc = t.skip_upload(offset)) return rc;
  if (t.opts.infilesize >= 0) {
    t.set_upload_total(std::max<zarn_off_t>(0, t.opts.infilesize - offset));
  }
  t.mark_pretransfer();
  std::vector<char> buffer(t.buffer_size());
  for (;;) {
    size_t got = 0;
    ZARNcode rc = t.read_upload(buffer.data(), buffer.size(), got);
    if (rc == ZARNE_AGAIN) {
      // The reader has no data yet. A file upload has no response that
      // could resume it, so ask again after a short rest instead of waiting
      // for zarn_easy_pause forever.
      if ((rc = t.idle(50))) return rc;
      t.pause.send = false;
      continue;
    }
    if (rc) return rc;
    // Zero bytes with a good result is the end of the upload; "nothing yet" arrives as ZARNE_AGAIN
    // above.
    if (got == 0) break;
    if ((rc = write_all(t, fd.get(), buffer.data(), got, path))) return rc;
    if ((rc = pace(t, t.send_hold_ms()))) return rc;
  }
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that error.
  if (fd.release_close() != 0) {
    return t.failf(ZARNE_WRITE_ERROR, "Failed writing to %s: %s", path.c_str(), strerror(errno));
  }
  return ZARNE_OK;
}

// The local path the URL names, or a failure for a remote host.
ZARNcode local_path(Transfer& t, std::string& path) {
  const std::string& host = t.url.host;
  if (!host.empty() && host != "localhost") {
    return t.failf(ZARNE_URL_MALFORMAT,
                   "file:// URL names the remote host '%s'; only localhost is allowed",
                   host.c_str());
  }
  if (!percent_decode(t.url.path, path)) {
    return t.failf(ZARNE_URL_MALFORMAT, "Malformed percent-encoding in file:// path '%s'",
                   t.url.path.c_str());
  }
  // Looked for after decoding, since "%00" only becomes a NUL then. open takes a C string, so
  // "/a%00b" would otherwise name "/a".
  if (path.find('\0') != std::string::npos) {
    return t.failf(ZARNE_URL_MALFORMAT, "file:// path contains an encoded NUL byte");
  }
  return ZARNE_OK;
}

// The path is checked before either direction runs, so a refused URL opens or creates nothing.
ZARNcode file_perform(const ProtocolHandler&, Transfer& t) {
  t.info.response_code = 0;
  std::string path;
  if (ZARNcode rc = local_path(t, path)) return rc;
  return t.opts.upload ? upload(t, path) : download(t, path);
}

}  // namespace

const ProtocolHandler file_handler = {"file", ZARNPROTO_FILE, 0, 0, file_perform, nullptr};

}  // namespace zarn
