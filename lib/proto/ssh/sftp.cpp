// SFTP: downloads with ranges and resume, uploads that create, truncate,
// append or resume, directory listings, file facts as header lines, and
// the quote commands around a transfer.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/transfer.h"
#include "proto/ssh/engines.h"
#include "proto/ssh/listing.h"
#include "proto/ssh/quote_command.h"
#include "proto/ssh/libssh2_calls.h"

namespace zarn::ssh {
namespace {

constexpr long kNewFileMode = 0644;
constexpr long kNewDirectoryMode = 0755;
constexpr size_t kNameBytes = 4096;

const char* status_text(unsigned long status) {
  switch (status) {
    case LIBSSH2_FX_OK: return "success";
    case LIBSSH2_FX_EOF: return "end of file";
    case LIBSSH2_FX_NO_SUCH_FILE: return "no such file";
    case LIBSSH2_FX_PERMISSION_DENIED: return "permission denied";
    case LIBSSH2_FX_FAILURE: return "operation failed";
    case LIBSSH2_FX_BAD_MESSAGE: return "bad message";
    case LIBSSH2_FX_NO_CONNECTION: return "no connection";
    case LIBSSH2_FX_CONNECTION_LOST: return "connection lost";
    case LIBSSH2_FX_OP_UNSUPPORTED: return "operation not supported by the server";
    case LIBSSH2_FX_INVALID_HANDLE: return "invalid handle";
    case LIBSSH2_FX_NO_SUCH_PATH: return "no such path";
    case LIBSSH2_FX_FILE_ALREADY_EXISTS: return "file already exists";
    case LIBSSH2_FX_WRITE_PROTECT: return "write protected";
    case LIBSSH2_FX_NO_MEDIA: return "no media";
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM: return "no space left on the file system";
    case LIBSSH2_FX_QUOTA_EXCEEDED: return "quota exceeded";
    case LIBSSH2_FX_UNKNOWN_PRINCIPAL: return "unknown principal";
    case LIBSSH2_FX_LOCK_CONFLICT: return "lock conflict";
    case LIBSSH2_FX_DIR_NOT_EMPTY: return "directory not empty";
    case LIBSSH2_FX_NOT_A_DIRECTORY: return "not a directory";
    case LIBSSH2_FX_INVALID_FILENAME: return "invalid file name";
    case LIBSSH2_FX_LINK_LOOP: return "too many symbolic links";
    default: return "unknown SFTP status";
  }
}

ZARNcode code_for_status(unsigned long status) {
  switch (status) {
    case LIBSSH2_FX_NO_SUCH_FILE:
    case LIBSSH2_FX_NO_SUCH_PATH: return ZARNE_REMOTE_FILE_NOT_FOUND;
    case LIBSSH2_FX_PERMISSION_DENIED:
    case LIBSSH2_FX_WRITE_PROTECT:
    case LIBSSH2_FX_LOCK_CONFLICT: return ZARNE_REMOTE_ACCESS_DENIED;
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
    case LIBSSH2_FX_QUOTA_EXCEEDED: return ZARNE_REMOTE_DISK_FULL;
    case LIBSSH2_FX_FILE_ALREADY_EXISTS: return ZARNE_REMOTE_FILE_EXISTS;
    default: return ZARNE_SSH;
  }
}

std::string http_date(time_t when) {
  tm utc{};
  gmtime_r(&when, &utc);
  char text[40];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

bool parse_offset(std::string_view text, zarn_off_t& out) {
  if (text.empty() || text.size() > 18) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

struct Span {
  zarn_off_t first = 0;
  zarn_off_t length = 0;
};

// Releases an SFTP handle; the close waits like every other call.
class Handle {
 public:
  Handle(Transfer& t, Session& s) : t_(t), s_(s) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  LIBSSH2_SFTP_HANDLE*& get() { return handle_; }
  LIBSSH2_SFTP_HANDLE* raw() const { return handle_; }
  // Closes now; false when the server reports a failure (a late write error).
  bool close() {
    if (!handle_) return true;
    long rc = 0;
    ZARNcode waited = repeat(t_, s_, [&] { return libssh2_sftp_close_handle(handle_); }, rc);
    handle_ = nullptr;
    return waited == ZARNE_OK && rc == 0;
  }

 private:
  Transfer& t_;
  Session& s_;
  LIBSSH2_SFTP_HANDLE* handle_ = nullptr;
};

// Upload bytes read but not yet acknowledged by the server: bytes[start,
// start + pending).
struct UploadWindow {
  std::vector<char> bytes;
  size_t start = 0;
  size_t pending = 0;
};

class SftpRun {
 public:
  SftpRun(Transfer& t, Session& s, LIBSSH2_SFTP* sftp, std::string home)
      : t_(t), s_(s), sftp_(sftp), home_(std::move(home)) {}

  ZARNcode run(const RemotePath& remote);

 private:
  ZARNcode quote_list(const TextList& commands);
  ZARNcode quote(const std::string& line);
  ZARNcode run_command(const QuoteCommand& command, unsigned long& status);
  ZARNcode change_attributes(const QuoteCommand& command, unsigned long& status);
  ZARNcode confirm_link(const std::string& target, const std::string& link,
                        unsigned long& status);
  ZARNcode print_working_directory();
  ZARNcode show_statvfs(const std::string& path, unsigned long& status);
  std::string path_of(const std::string& argument) const;

  ZARNcode stat(const std::string& path, LIBSSH2_SFTP_ATTRIBUTES& attrs, int how, long& rc);
  ZARNcode fail_status(ZARNcode fallback, const std::string& what);
  unsigned long last_status() const { return libssh2_sftp_last_error(sftp_); }

  ZARNcode describe(const std::string& path);
  ZARNcode download(const std::string& path);
  ZARNcode choose_span(zarn_off_t size, Span& span);
  bool condition_met(const LIBSSH2_SFTP_ATTRIBUTES& attrs);
  ZARNcode upload(const std::string& path);
  ZARNcode open_for_upload(const std::string& path, Handle& handle, zarn_off_t& offset);
  ZARNcode create_parents(const std::string& path);
  ZARNcode fill_upload_window(UploadWindow& window, size_t limit, bool& ended);
  ZARNcode send_window(Handle& handle, UploadWindow& window, FlowControl& flow);
  ZARNcode list(const std::string& path);
  ZARNcode list_entry(const std::string& directory, const char* name, const char* longentry,
                      const LIBSSH2_SFTP_ATTRIBUTES& attrs, time_t now);

  Transfer& t_;
  Session& s_;
  LIBSSH2_SFTP* sftp_;
  std::string home_;
};

// --------------------------------------------------------------- commands

std::string SftpRun::path_of(const std::string& argument) const {
  if (argument.compare(0, 2, "~/") == 0) return sftp_path({argument.substr(2), true}, home_);
  if (argument.compare(0, 3, "/~/") == 0) return sftp_path({argument.substr(3), true}, home_);
  return argument;
}

ZARNcode SftpRun::quote_list(const TextList& commands) {
  for (const std::string& line : commands) {
    if (ZARNcode rc = quote(line)) return rc;
  }
  return ZARNE_OK;
}

ZARNcode SftpRun::quote(const std::string& line) {
  QuoteCommand command;
  std::string error;
  if (!parse_quote_command(line, command, error)) {
    return t_.failf(ZARNE_QUOTE_ERROR, "Bad SFTP command '%s': %s", line.c_str(), error.c_str());
  }
  t_.infof("Running the SFTP command '%s'", line.c_str());
  unsigned long status = LIBSSH2_FX_OK;
  if (ZARNcode rc = run_command(command, status)) return rc;
  if (status == LIBSSH2_FX_OK) return ZARNE_OK;
  if (command.may_fail) {
    t_.infof("The SFTP command '%s' failed (%s); going on", line.c_str(), status_text(status));
    return ZARNE_OK;
  }
  return t_.failf(ZARNE_QUOTE_ERROR, "The SFTP command '%s' failed: %s", line.c_str(),
                  status_text(status));
}

// Runs one command; `status` is the server's answer. Only failures of the
// session itself come back as a result.
ZARNcode SftpRun::run_command(const QuoteCommand& command, unsigned long& status) {
  long rc = 0;
  ZARNcode waited = ZARNE_OK;
  // chgrp, chmod and chown put their number before the path.
  const bool numbered = command.verb == QuoteVerb::kChgrp || command.verb == QuoteVerb::kChmod ||
                        command.verb == QuoteVerb::kChown;
  std::vector<std::string> paths;
  for (size_t i = numbered ? 1 : 0; i < command.args.size(); ++i) {
    paths.push_back(path_of(command.args[i]));
  }
  auto length = [](const std::string& text) { return static_cast<unsigned>(text.size()); };
  switch (command.verb) {
    case QuoteVerb::kPwd: return print_working_directory();
    case QuoteVerb::kStatvfs: return show_statvfs(paths[0], status);
    case QuoteVerb::kChgrp:
    case QuoteVerb::kChmod:
    case QuoteVerb::kChown: return change_attributes(command, status);
    case QuoteVerb::kLn:
      waited = repeat(t_, s_, [&] {
        return libssh2_sftp_symlink_ex(sftp_, paths[0].c_str(), length(paths[0]),
                                       const_cast<char*>(paths[1].c_str()), length(paths[1]),
                                       LIBSSH2_SFTP_SYMLINK);
      }, rc);
      if (!waited && rc == LIBSSH2_ERROR_SFTP_PROTOCOL) {
        return confirm_link(paths[0], paths[1], status);
      }
      break;
    case QuoteVerb::kMkdir:
      waited = repeat(t_, s_, [&] {
        return libssh2_sftp_mkdir_ex(sftp_, paths[0].c_str(), length(paths[0]),
                                     kNewDirectoryMode);
      }, rc);
      break;
    case QuoteVerb::kRename:
      waited = repeat(t_, s_, [&] {
        return libssh2_sftp_rename_ex(sftp_, paths[0].c_str(), length(paths[0]),
                                      paths[1].c_str(), length(paths[1]),
                                      LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                                          LIBSSH2_SFTP_RENAME_NATIVE);
      }, rc);
      break;
    case QuoteVerb::kRm:
      waited = repeat(t_, s_, [&] {
        return libssh2_sftp_unlink_ex(sftp_, paths[0].c_str(), length(paths[0]));
      }, rc);
      break;
    case QuoteVerb::kRmdir:
      waited = repeat(t_, s_, [&] {
        return libssh2_sftp_rmdir_ex(sftp_, paths[0].c_str(), length(paths[0]));
      }, rc);
      break;
  }
  if (waited) return waited;
  if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL) status = last_status();
  else if (rc < 0) return s_.fail(t_, ZARNE_SSH, "The SFTP session failed");
  return ZARNE_OK;
}

ZARNcode SftpRun::change_attributes(const QuoteCommand& command, unsigned long& status) {
  const std::string path = path_of(command.args[1]);
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  long rc = 0;
  if (ZARNcode waited = stat(path, attrs, LIBSSH2_SFTP_STAT, rc)) return waited;
  if (rc == 0) {
    switch (command.verb) {
      case QuoteVerb::kChmod:
        attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
        attrs.permissions = (attrs.permissions & ~07777UL) | (command.number & 07777UL);
        break;
      case QuoteVerb::kChown:
        attrs.flags = LIBSSH2_SFTP_ATTR_UIDGID;
        attrs.uid = command.number;
        break;
      default:
        attrs.flags = LIBSSH2_SFTP_ATTR_UIDGID;
        attrs.gid = command.number;
        break;
    }
    if (ZARNcode waited = stat(path, attrs, LIBSSH2_SFTP_SETSTAT, rc)) return waited;
  }
  if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL) status = last_status();
  else if (rc < 0) return s_.fail(t_, ZARNE_SSH, "The SFTP session failed");
  return ZARNE_OK;
}

// libssh2 1.10 misreads OpenSSH's answer to a symlink request and reports a
// failure with a made-up status although the link was made: the link
// itself tells the truth.
ZARNcode SftpRun::confirm_link(const std::string& target, const std::string& link,
                               unsigned long& status) {
  const unsigned long reported = last_status();
  char buffer[kNameBytes];
  long n = 0;
  ZARNcode waited = repeat(t_, s_, [&] {
    return libssh2_sftp_symlink_ex(sftp_, link.c_str(), static_cast<unsigned>(link.size()),
                                   buffer, sizeof buffer - 1, LIBSSH2_SFTP_READLINK);
  }, n);
  if (waited) return waited;
  bool made = n >= 0 && std::string(buffer, static_cast<size_t>(n)) == target;
  status = made ? LIBSSH2_FX_OK : reported;
  return ZARNE_OK;
}

ZARNcode SftpRun::print_working_directory() {
  // The answer goes where a server's replies go: to the header stream.
  std::string line = "\"" + home_ + "\" is the current directory\r\n";
  return t_.deliver_header(line.data(), line.size());
}

ZARNcode SftpRun::show_statvfs(const std::string& path, unsigned long& status) {
  LIBSSH2_SFTP_STATVFS fs{};
  long rc = 0;
  ZARNcode waited = repeat(t_, s_, [&] {
    return libssh2_sftp_statvfs(sftp_, path.c_str(), path.size(), &fs);
  }, rc);
  if (waited) return waited;
  if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    status = last_status();
    return ZARNE_OK;
  }
  if (rc < 0) return s_.fail(t_, ZARNE_SSH, "statvfs failed");
  const std::pair<const char*, libssh2_uint64_t> fields[] = {
      {"f_bsize", fs.f_bsize},   {"f_frsize", fs.f_frsize}, {"f_blocks", fs.f_blocks},
      {"f_bfree", fs.f_bfree},   {"f_bavail", fs.f_bavail}, {"f_files", fs.f_files},
      {"f_ffree", fs.f_ffree},   {"f_favail", fs.f_favail}, {"f_fsid", fs.f_fsid},
      {"f_flag", fs.f_flag},     {"f_namemax", fs.f_namemax}};
  for (const auto& [name, value] : fields) {
    std::string line = std::string(name) + ": " + std::to_string(value) + "\r\n";
    if (ZARNcode rc2 = t_.deliver_header(line.data(), line.size())) return rc2;
  }
  return ZARNE_OK;
}

// ------------------------------------------------------------------ facts

ZARNcode SftpRun::stat(const std::string& path, LIBSSH2_SFTP_ATTRIBUTES& attrs, int how,
                       long& rc) {
  return repeat(t_, s_, [&] {
    return libssh2_sftp_stat_ex(sftp_, path.c_str(), static_cast<unsigned>(path.size()), how,
                                &attrs);
  }, rc);
}

ZARNcode SftpRun::fail_status(ZARNcode fallback, const std::string& what) {
  if (libssh2_session_last_errno(s_.raw()) != LIBSSH2_ERROR_SFTP_PROTOCOL) {
    return s_.fail(t_, fallback, what);
  }
  unsigned long status = last_status();
  ZARNcode code = code_for_status(status);
  return t_.failf(code == ZARNE_SSH ? fallback : code, "%s: %s", what.c_str(),
                  status_text(status));
}

ZARNcode SftpRun::describe(const std::string& path) {
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  long rc = 0;
  if (ZARNcode waited = stat(path, attrs, LIBSSH2_SFTP_STAT, rc)) return waited;
  if (rc != 0) return fail_status(ZARNE_SSH, "Cannot look up " + path);
  if (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) {
    t_.info.filetime = static_cast<long>(attrs.mtime);
  }
  if (!t_.opts.nobody) return ZARNE_OK;
  std::string lines;
  if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) {
    lines += "Content-Length: " + std::to_string(attrs.filesize) + "\r\n";
    lines += "Accept-ranges: bytes\r\n";
  }
  if (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) {
    lines += "Last-Modified: " + http_date(static_cast<time_t>(attrs.mtime)) + "\r\n";
  }
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at) + 1;
    if (ZARNcode rc2 = t_.deliver_header(lines.data() + at, end - at)) return rc2;
    at = end;
  }
  return ZARNE_OK;
}

// --------------------------------------------------------------- download

ZARNcode SftpRun::choose_span(zarn_off_t size, Span& span) {
  span = {0, size};
  if (t_.opts.range && !t_.opts.range->empty()) {
    std::string_view text = *t_.opts.range;
    text = text.substr(0, text.find(','));
    size_t dash = text.find('-');
    zarn_off_t from = 0;
    zarn_off_t to = 0;
    bool ok = dash != std::string_view::npos;
    if (ok && dash == 0) {
      ok = parse_offset(text.substr(1), to);
      from = std::max<zarn_off_t>(0, size - to);
      to = size - 1;
    } else if (ok) {
      ok = parse_offset(text.substr(0, dash), from) &&
           (dash + 1 == text.size() ? (to = size - 1, true)
                                    : parse_offset(text.substr(dash + 1), to));
    }
    if (!ok || to < from || (from >= size && size > 0)) {
      return t_.failf(ZARNE_RANGE_ERROR, "Cannot serve the range '%s' of a %" PRId64 " byte file",
                      t_.opts.range->c_str(), size);
    }
    to = std::min(to, size - 1);
    span = {from, to - from + 1};
    return ZARNE_OK;
  }
  zarn_off_t resume = t_.opts.resume_from;
  if (resume < 0) resume = std::max<zarn_off_t>(0, size + resume);  // counted from the end
  if (resume > size) {
    return t_.failf(ZARNE_BAD_DOWNLOAD_RESUME,
                    "Cannot resume at offset %" PRId64 ": the remote file has %" PRId64 " bytes",
                    resume, size);
  }
  span = {resume, size - resume};
  return ZARNE_OK;
}

bool SftpRun::condition_met(const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
  const long condition = t_.opts.timecondition;
  if (condition == ZARN_TIMECOND_NONE || !(attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)) return true;
  const long mtime = static_cast<long>(attrs.mtime);
  const long when = t_.opts.timevalue;
  bool met = condition == ZARN_TIMECOND_IFMODSINCE     ? mtime > when
             : condition == ZARN_TIMECOND_IFUNMODSINCE ? mtime <= when
                                                       : mtime == when;
  if (!met) {
    t_.info.condition_unmet = 1;
    t_.infof("The remote file's time does not meet the time condition: nothing transferred");
  }
  return met;
}

ZARNcode SftpRun::download(const std::string& path) {
  Handle handle(t_, s_);
  ZARNcode waited = repeat_for(t_, s_, [&] {
    return libssh2_sftp_open_ex(sftp_, path.c_str(), static_cast<unsigned>(path.size()),
                                LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
  }, handle.get());
  if (waited) return waited;
  if (!handle.raw()) return fail_status(ZARNE_SSH, "Cannot open " + path);
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  long rc = 0;
  waited = repeat(t_, s_, [&] {
    return libssh2_sftp_fstat_ex(handle.raw(), &attrs, 0);
  }, rc);
  if (waited) return waited;
  if (rc != 0) return fail_status(ZARNE_SSH, "Cannot look up " + path);
  if ((attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISDIR(attrs.permissions)) {
    return t_.failf(ZARNE_REMOTE_FILE_NOT_FOUND,
                    "%s is a directory: end the URL with a slash to list it", path.c_str());
  }
  if (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) t_.info.filetime = static_cast<long>(attrs.mtime);
  if (!condition_met(attrs)) return ZARNE_OK;
  const bool sized = (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0;
  const zarn_off_t size = sized ? static_cast<zarn_off_t>(attrs.filesize) : -1;
  Span span{0, -1};
  if (sized) {
    if (ZARNcode rc2 = choose_span(size, span)) return rc2;
  }
  if (span.first > 0) libssh2_sftp_seek64(handle.raw(), static_cast<libssh2_uint64_t>(span.first));
  t_.set_download_total(span.length);
  if (span.length == 0) return ZARNE_OK;

  std::vector<char> buffer(kTransferBufferBytes);
  FlowControl flow(t_);
  zarn_off_t got = 0;
  bool first = true;
  while (span.length < 0 || got < span.length) {
    if (ZARNcode rc2 = flow.before_receive()) return rc2;
    size_t want = flow.receive_chunk(buffer.size());
    if (span.length >= 0) want = static_cast<size_t>(std::min<zarn_off_t>(want, span.length - got));
    long n = 0;
    waited = repeat(t_, s_, [&] { return libssh2_sftp_read(handle.raw(), buffer.data(), want); }, n);
    if (waited) return waited;
    if (n < 0) return fail_status(ZARNE_RECV_ERROR, "Reading " + path + " failed");
    if (n == 0) break;
    if (first) {
      t_.mark_starttransfer();
      first = false;
    }
    t_.count_download_wire(static_cast<size_t>(n));
    if (ZARNcode rc2 = t_.deliver_body(buffer.data(), static_cast<size_t>(n))) return rc2;
    got += n;
  }
  if (span.length >= 0 && got < span.length) {
    return t_.failf(ZARNE_PARTIAL_FILE,
                    "The file ended after %" PRId64 " of %" PRId64 " bytes", got, span.length);
  }
  return ZARNE_OK;
}

// ----------------------------------------------------------------- upload

ZARNcode SftpRun::create_parents(const std::string& path) {
  size_t slash = 0;
  while ((slash = path.find('/', slash + 1)) != std::string::npos) {
    std::string directory = path.substr(0, slash);
    long rc = 0;
    ZARNcode waited = repeat(t_, s_, [&] {
      return libssh2_sftp_mkdir_ex(sftp_, directory.c_str(),
                                   static_cast<unsigned>(directory.size()), kNewDirectoryMode);
    }, rc);
    if (waited) return waited;
    // An existing directory answers with a plain failure: that is fine.
    if (rc == 0) t_.infof("Created the directory %s", directory.c_str());
    else if (rc != LIBSSH2_ERROR_SFTP_PROTOCOL) return s_.fail(t_, ZARNE_SSH, "mkdir failed");
  }
  return ZARNE_OK;
}

ZARNcode SftpRun::open_for_upload(const std::string& path, Handle& handle, zarn_off_t& offset) {
  offset = t_.opts.resume_from;
  if (offset < 0) {
    // Resume from wherever the remote copy ends.
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    long rc = 0;
    if (ZARNcode waited = stat(path, attrs, LIBSSH2_SFTP_STAT, rc)) return waited;
    offset = rc == 0 && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)
                 ? static_cast<zarn_off_t>(attrs.filesize)
                 : 0;
  }
  unsigned long flags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT;
  if (t_.opts.append) flags |= LIBSSH2_FXF_APPEND;
  else if (offset == 0) flags |= LIBSSH2_FXF_TRUNC;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ZARNcode waited = repeat_for(t_, s_, [&] {
      return libssh2_sftp_open_ex(sftp_, path.c_str(), static_cast<unsigned>(path.size()), flags,
                                  kNewFileMode, LIBSSH2_SFTP_OPENFILE);
    }, handle.get());
    if (waited) return waited;
    if (handle.raw()) break;
    bool missing_parent =
        libssh2_session_last_errno(s_.raw()) == LIBSSH2_ERROR_SFTP_PROTOCOL &&
        (last_status() == LIBSSH2_FX_NO_SUCH_FILE || last_status() == LIBSSH2_FX_NO_SUCH_PATH);
    if (attempt == 0 && missing_parent && t_.opts.ftp_create_missing_dirs) {
      if (ZARNcode rc = create_parents(path)) return rc;
      continue;
    }
    return fail_status(ZARNE_UPLOAD_FAILED, "Cannot open " + path + " for writing");
  }
  if (offset > 0) {
    if (ZARNcode rc = t_.skip_upload(offset)) return rc;
    if (!t_.opts.append) libssh2_sftp_seek64(handle.raw(), static_cast<libssh2_uint64_t>(offset));
  }
  return ZARNE_OK;
}

// Reads more of the upload behind the bytes still unacknowledged.
ZARNcode SftpRun::fill_upload_window(UploadWindow& window, size_t limit, bool& ended) {
  if (window.start + window.pending + limit > window.bytes.size()) {
    std::memmove(window.bytes.data(), window.bytes.data() + window.start, window.pending);
    window.start = 0;
  }
  size_t got = 0;
  ZARNcode rc = t_.read_upload(window.bytes.data() + window.start + window.pending, limit, got);
  if (rc == ZARNE_AGAIN) return window.pending > 0 ? ZARNE_OK : t_.idle(10);
  if (rc) return rc;
  if (got == 0) ended = true;
  window.pending += got;
  return ZARNE_OK;
}

// One write call over all unacknowledged bytes; drops what the server
// acknowledged from the front.
ZARNcode SftpRun::send_window(Handle& handle, UploadWindow& window, FlowControl& flow) {
  if (ZARNcode rc = flow.before_send()) return rc;
  long n = 0;
  ZARNcode waited = repeat(t_, s_, [&] {
    return libssh2_sftp_write(handle.raw(), window.bytes.data() + window.start, window.pending);
  }, n);
  if (waited) return waited;
  if (n < 0) return fail_status(ZARNE_UPLOAD_FAILED, "Writing to the remote file failed");
  t_.count_upload(static_cast<size_t>(n));
  window.start += static_cast<size_t>(n);
  window.pending -= static_cast<size_t>(n);
  return ZARNE_OK;
}

// libssh2 keeps a write request in flight for every piece of the bytes it
// is handed that the server has not acknowledged, and each call must hand
// those again, first. Topping them up with new bytes before every call
// keeps the requests going; handing one buffer at a time would let them
// drain at the end of each.
ZARNcode SftpRun::upload(const std::string& path) {
  Handle handle(t_, s_);
  zarn_off_t offset = 0;
  if (ZARNcode rc = open_for_upload(path, handle, offset)) return rc;
  zarn_off_t total = t_.opts.infilesize;
  t_.set_upload_total(total >= 0 ? std::max<zarn_off_t>(0, total - offset) : -1);
  UploadWindow window;
  window.bytes.resize(2 * kTransferBufferBytes);
  FlowControl flow(t_);
  bool ended = false;
  while (!ended || window.pending > 0) {
    if (!ended && window.pending < kTransferBufferBytes) {
      const size_t limit = flow.send_chunk(kTransferBufferBytes);
      if (ZARNcode rc = fill_upload_window(window, limit, ended)) return rc;
    }
    if (window.pending == 0) continue;
    if (ZARNcode rc = send_window(handle, window, flow)) return rc;
  }
  if (!handle.close()) return fail_status(ZARNE_UPLOAD_FAILED, "Finishing the upload failed");
  return ZARNE_OK;
}

// ---------------------------------------------------------------- listing

ZARNcode SftpRun::list_entry(const std::string& directory, const char* name,
                             const char* longentry, const LIBSSH2_SFTP_ATTRIBUTES& attrs,
                             time_t now) {
  std::string line;
  if (t_.opts.dirlistonly) {
    line = name;
  } else {
    line = longentry[0] ? longentry : "";
    const bool is_link = (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
                         LIBSSH2_SFTP_S_ISLNK(attrs.permissions);
    std::string target;
    if (is_link) {
      std::string full = directory + (directory.back() == '/' ? "" : "/") + name;
      char buffer[kNameBytes];
      long n = 0;
      ZARNcode waited = repeat(t_, s_, [&] {
        return libssh2_sftp_symlink_ex(sftp_, full.c_str(), static_cast<unsigned>(full.size()),
                                       buffer, sizeof buffer - 1, LIBSSH2_SFTP_READLINK);
      }, n);
      if (waited) return waited;
      if (n > 0) target.assign(buffer, static_cast<size_t>(n));
    }
    if (line.empty()) {
      RemoteEntry entry;
      entry.name = name;
      if (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) entry.permissions = attrs.permissions;
      if (attrs.flags & LIBSSH2_SFTP_ATTR_UIDGID) {
        entry.uid = attrs.uid;
        entry.gid = attrs.gid;
      }
      if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) entry.size = attrs.filesize;
      if (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) entry.mtime = static_cast<time_t>(attrs.mtime);
      entry.link_target = target;
      line = format_listing_line(entry, now);
    } else if (!target.empty()) {
      line += " -> " + target;
    }
  }
  line += '\n';
  return t_.deliver_body(line.data(), line.size());
}

ZARNcode SftpRun::list(const std::string& path) {
  Handle handle(t_, s_);
  ZARNcode waited = repeat_for(t_, s_, [&] {
    return libssh2_sftp_open_ex(sftp_, path.c_str(), static_cast<unsigned>(path.size()), 0, 0,
                                LIBSSH2_SFTP_OPENDIR);
  }, handle.get());
  if (waited) return waited;
  if (!handle.raw()) return fail_status(ZARNE_SSH, "Cannot open the directory " + path);
  const time_t now = time(nullptr);
  char name[kNameBytes];
  char longentry[kNameBytes];
  for (bool first = true;; first = false) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    long n = 0;
    waited = repeat(t_, s_, [&] {
      return libssh2_sftp_readdir_ex(handle.raw(), name, sizeof name - 1, longentry,
                                     sizeof longentry - 1, &attrs);
    }, n);
    if (waited) return waited;
    if (n < 0) return fail_status(ZARNE_SSH, "Reading the directory " + path + " failed");
    if (n == 0) break;
    if (first) t_.mark_starttransfer();
    name[n] = '\0';
    if (ZARNcode rc = list_entry(path, name, longentry, attrs, now)) return rc;
  }
  return ZARNE_OK;
}

// -------------------------------------------------------------------- run

ZARNcode SftpRun::run(const RemotePath& remote) {
  const std::string path = sftp_path(remote, home_);
  if (ZARNcode rc = quote_list(t_.opts.quote)) return rc;
  if (!remote.directory && !t_.opts.upload && (t_.opts.nobody || t_.opts.filetime)) {
    if (ZARNcode rc = describe(path)) return rc;
  }
  if (t_.opts.nobody) return quote_list(t_.opts.postquote);
  if (ZARNcode rc = quote_list(t_.opts.prequote)) return rc;
  ZARNcode rc = ZARNE_OK;
  if (t_.opts.upload) rc = upload(path);
  else if (remote.directory) rc = list(path);
  else rc = download(path);
  if (rc) return rc;
  return quote_list(t_.opts.postquote);
}

}  // namespace

ZARNcode sftp_transfer(Transfer& t, Session& session, const RemotePath& remote) {
  LIBSSH2_SFTP* sftp = nullptr;
  if (ZARNcode rc = session.sftp(t, sftp)) return rc;
  std::string home;
  if (ZARNcode rc = session.home(t, home)) return rc;
  return SftpRun(t, session, sftp, home).run(remote);
}

}  // namespace zarn::ssh
