// SCP: one whole file down or up through the server's own scp program on an
// exec channel ("scp -f" sends, "scp -t" receives). Speaking the small
// control dialogue here rather than through libssh2's wrapper keeps the
// server's own complaint ("scp: x: No such file or directory") for the
// error message. The protocol has no offsets, so ranges, resumes and
// appends are refused rather than served wrong.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/transfer.h"
#include "proto/ssh/engines.h"
#include "proto/ssh/libssh2_calls.h"

namespace zarn::ssh {
namespace {

constexpr int kNewFileMode = 0644;
// The channel window OpenSSH's own clients offer. A larger one gains
// nothing and costs the server: with 16 MiB, sshd ran at full CPU and
// SCP's rate halved.
constexpr unsigned kWindowBytes = LIBSSH2_CHANNEL_WINDOW_DEFAULT;
// Bounds the memory a server can make read_line() use by never sending a newline.
constexpr size_t kControlLineLimit = 4096;
constexpr char kOk = '\0';

// `text` as one word for the remote shell.
std::string shell_quoted(const std::string& text) {
  // Single quotes keep the shell from interpreting anything inside them. A quote in the text
  // closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

// The part after the last slash, or the whole text without one: "dir/a.txt" gives "a.txt".
std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sorts a refusal by the wording of the server's message, as the protocol carries no error number.
// Text that matches neither phrase, a translated message for example, gets the caller's fallback
// code.
ZARNcode code_for_refusal(const std::string& reason, ZARNcode fallback) {
  if (reason.find("No such file") != std::string::npos) return ZARNE_REMOTE_FILE_NOT_FOUND;
  if (reason.find("Permission denied") != std::string::npos) return ZARNE_REMOTE_ACCESS_DENIED;
  return fallback;
}

// The exec channel with the server's scp on the other end.
class ScpChannel {
 public:
  ScpChannel(Transfer& t, Session& s) : t_(t), s_(s) {}
  // Freeing a channel can itself report that it would block on a non-blocking session, hence the
  // repeat. The Transfer and the Session are held by reference and must outlive this object. The
  // outcome is ignored, as a destructor has no way to return it.
  ~ScpChannel() {
    long rc = 0;
    if (channel_) repeat(t_, s_, [&] { return libssh2_channel_free(channel_); }, rc);
  }
  ScpChannel(const ScpChannel&) = delete;
  ScpChannel& operator=(const ScpChannel&) = delete;

  ZARNcode start(const std::string& command) {
    // The open call returns a pointer, so repeat_for() stores it in channel_, and a null there
    // after a successful wait is a real failure. Once channel_ is set the destructor releases it,
    // also when the startup below fails.
    ZARNcode waited = repeat_for(t_, s_, [&] {
      return libssh2_channel_open_ex(s_.raw(), "session", sizeof "session" - 1, kWindowBytes,
                                     LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0);
    }, channel_);
    if (waited) return waited;
    if (!channel_) return s_.fail(t_, ZARNE_SSH, "Cannot open an SSH channel for SCP");
    t_.infof("Running '%s' on the server", command.c_str());
    long rc = 0;
    waited = repeat(t_, s_, [&] {
      return libssh2_channel_process_startup(channel_, "exec", sizeof "exec" - 1, command.data(),
                                             static_cast<unsigned>(command.size()));
    }, rc);
    if (waited) return waited;
    if (rc != 0) return s_.fail(t_, ZARNE_SSH, "The server would not run scp");
    return ZARNE_OK;
  }

  // Reads up to `capacity` bytes of the data stream; 0 at its end.
  ZARNcode read(char* buffer, size_t capacity, long& got) {
    ZARNcode waited = repeat(t_, s_, [&] {
      return libssh2_channel_read_ex(channel_, 0, buffer, capacity);
    }, got);
    if (waited) return waited;
    if (got < 0) return s_.fail(t_, ZARNE_RECV_ERROR, "Receiving over SCP failed");
    return ZARNE_OK;
  }

  ZARNcode write(const char* data, size_t length, FlowControl* flow = nullptr) {
    // libssh2 may accept only part of the data, so the loop advances by what was taken and offers
    // the rest again.
    while (length > 0) {
      // Only file content comes with a FlowControl. Control bytes and lines are sent without one,
      // so they are neither held back nor counted as upload progress.
      if (flow) {
        if (ZARNcode held = flow->before_send()) return held;
      }
      long n = 0;
      ZARNcode waited = repeat(t_, s_, [&] {
        return libssh2_channel_write_ex(channel_, 0, data, length);
      }, n);
      if (waited) return waited;
      if (n < 0) return s_.fail(t_, ZARNE_SEND_ERROR, "Sending over SCP failed");
      if (flow) t_.count_upload(static_cast<size_t>(n));
      data += n;
      length -= static_cast<size_t>(n);
    }
    return ZARNE_OK;
  }

  ZARNcode send_byte(char byte) { return write(&byte, 1); }

  // One control line, without its newline. `closed` when the stream ended.
  ZARNcode read_line(std::string& line, bool& closed) {
    line.clear();
    closed = false;
    for (;;) {
      char c = 0;
      long got = 0;
      // Reads a single byte at a time so that nothing after the newline is taken from the stream;
      // there is no buffer here to keep it for the next read.
      if (ZARNcode rc = read(&c, 1, got)) return rc;
      if (got == 0) {
        closed = true;
        return ZARNE_OK;
      }
      if (c == '\n') return ZARNE_OK;
      if (line.size() >= kControlLineLimit) {
        return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "The server's scp sent an overlong line");
      }
      line += c;
    }
  }

  // Waits for the server's acknowledgement: a zero byte, or a status byte
  // with its reason on the rest of the line.
  ZARNcode expect_ok(ZARNcode refused, const std::string& what) {
    std::string line;
    bool closed = false;
    if (ZARNcode rc = read_line_or_ok(line, closed)) return rc;
    // An empty line on an open stream is the zero byte. An empty line on a closed stream means no
    // answer came at all. Any other answer is treated as a refusal and its text goes into the
    // error.
    if (line.empty() && !closed) return ZARNE_OK;
    if (closed && line.empty()) {
      return t_.failf(refused, "%s: the server's scp ended without answering", what.c_str());
    }
    return refusal(refused, what, line);
  }

  ZARNcode refusal(ZARNcode fallback, const std::string& what, const std::string& line) {
    std::string reason = line;
    // The status byte, 1 or 2, is not part of the message and would show up as a control character
    // in the error text.
    if (!reason.empty() && (reason[0] == '\1' || reason[0] == '\2')) reason.erase(0, 1);
    return t_.failf(code_for_refusal(reason, fallback), "%s: %s", what.c_str(), reason.c_str());
  }

  // Ends our side and waits for the server to close its side; returns the
  // exit status of the server's scp (-1 when it sent none).
  ZARNcode finish(int& exit_status) {
    // The order matters: our end of data lets the remote scp finish, its end of data follows, and
    // the exit status is read only after both sides have closed, because the server sends it
    // before its close. `rc` is not examined; only a failed wait stops the sequence.
    long rc = 0;
    if (ZARNcode w = repeat(t_, s_, [&] { return libssh2_channel_send_eof(channel_); }, rc))
      return w;
    if (ZARNcode w = repeat(t_, s_, [&] { return libssh2_channel_wait_eof(channel_); }, rc))
      return w;
    if (ZARNcode w = repeat(t_, s_, [&] { return libssh2_channel_close(channel_); }, rc)) return w;
    if (ZARNcode w = repeat(t_, s_, [&] { return libssh2_channel_wait_closed(channel_); }, rc))
      return w;
    exit_status = libssh2_channel_get_exit_status(channel_);
    return ZARNE_OK;
  }

 private:
  // Like read_line, but a lone zero byte is a complete answer.
  ZARNcode read_line_or_ok(std::string& line, bool& closed) {
    char c = 0;
    long got = 0;
    line.clear();
    closed = false;
    // The zero byte has no newline after it, so read_line() alone would go on waiting for one. The
    // first byte is therefore looked at on its own, and the rest of a line is read only when it is
    // not zero.
    if (ZARNcode rc = read(&c, 1, got)) return rc;
    if (got == 0) {
      closed = true;
      return ZARNE_OK;
    }
    if (c == kOk) return ZARNE_OK;
    std::string rest;
    if (ZARNcode rc = read_line(rest, closed)) return rc;
    line = std::string(1, c) + rest;
    // A reason cut off by the end of the stream is still a reason, so expect_ok() gets the text
    // rather than "ended without answering".
    closed = false;
    return ZARNE_OK;
  }

  Transfer& t_;
  Session& s_;
  LIBSSH2_CHANNEL* channel_ = nullptr;
};

// "C0644 1234 name": the mode, the size and the name of the file to come.
bool parse_file_line(const std::string& line, zarn_off_t& size) {
  // The digits start at index 6, after the "C", four mode digits and a blank. Eight characters is
  // the shortest line that still has one digit and the blank after it, as in "C0644 5 ".
  if (line.size() < 8 || line[0] != 'C' || line[5] != ' ') return false;
  char* end = nullptr;
  long long value = std::strtoll(line.c_str() + 6, &end, 10);
  // Rejects a field without digits, a number not followed by a blank, and a negative size.
  if (end == line.c_str() + 6 || *end != ' ' || value < 0) return false;
  size = static_cast<zarn_off_t>(value);
  return true;
}

// Runs before a channel is opened, so a refused option costs no exchange with the server.
ZARNcode refuse_offsets(Transfer& t) {
  if (t.opts.range && !t.opts.range->empty()) {
    return t.failf(ZARNE_RANGE_ERROR, "SCP cannot fetch a byte range; use SFTP");
  }
  if (t.opts.resume_from != 0) {
    return t.failf(ZARNE_BAD_DOWNLOAD_RESUME, "SCP cannot resume a transfer; use SFTP");
  }
  return ZARNE_OK;
}

ZARNcode receive_body(Transfer& t, ScpChannel& channel, zarn_off_t size, const std::string& path) {
  std::vector<char> buffer(kTransferBufferBytes);
  FlowControl flow(t);
  zarn_off_t got = 0;
  while (got < size) {
    if (ZARNcode rc = flow.before_receive()) return rc;
    // Never asks for more than the file still lacks. The server puts a status byte right behind
    // the content, and a larger read could deliver that byte as part of the file. With 100 bytes
    // missing, at most 100 are requested.
    size_t want = static_cast<size_t>(
        std::min<zarn_off_t>(flow.receive_chunk(buffer.size()), size - got));
    long n = 0;
    if (ZARNcode rc = channel.read(buffer.data(), want, n)) return rc;
    // The stream ended early; the check after the loop reports it with both byte counts. A file of
    // size 0 skips the loop and succeeds.
    if (n == 0) break;
    if (got == 0) t.mark_starttransfer();
    t.count_download_wire(static_cast<size_t>(n));
    if (ZARNcode rc = t.deliver_body(buffer.data(), static_cast<size_t>(n))) return rc;
    got += n;
  }
  if (got < size) {
    return t.failf(ZARNE_PARTIAL_FILE, "SCP delivered %" PRId64 " of the %" PRId64 " bytes of %s",
                   got, size, path.c_str());
  }
  return ZARNE_OK;
}

ZARNcode download(Transfer& t, Session& s, const std::string& path) {
  if (ZARNcode rc = refuse_offsets(t)) return rc;
  ScpChannel channel(t, s);
  if (ZARNcode rc = channel.start("scp -f " + shell_quoted(path))) return rc;
  // The sending scp stays silent until it gets a zero byte, so this one asks for the file line.
  if (ZARNcode rc = channel.send_byte(kOk)) return rc;
  std::string line;
  bool closed = false;
  if (ZARNcode rc = channel.read_line(line, closed)) return rc;
  const std::string what = "SCP cannot fetch " + path;
  zarn_off_t size = 0;
  if (closed && line.empty()) {
    return t.failf(ZARNE_SSH, "%s: the server's scp ended without sending it", what.c_str());
  }
  if (!parse_file_line(line, size)) {
    // A refusal comes in place of the file line and starts with a status byte, which tells it from
    // a reply that makes no sense.
    if (line[0] == '\1' || line[0] == '\2') return channel.refusal(ZARNE_SSH, what, line);
    return t.failf(ZARNE_WEIRD_SERVER_REPLY, "%s: unexpected reply from the server's scp",
                   what.c_str());
  }
  t.set_download_total(size);
  // The size is all that is wanted here. The zero byte that would start the content is not sent,
  // and the channel's destructor ends the dialogue.
  if (t.opts.nobody) {
    std::string header = "Content-Length: " + std::to_string(size) + "\r\n";
    return t.deliver_header(header.data(), header.size());
  }
  if (ZARNcode rc = channel.send_byte(kOk)) return rc;
  if (ZARNcode rc = receive_body(t, channel, size, path)) return rc;
  // After the content the server reports whether it read the file to the end, so a full byte count
  // is not yet success.
  if (ZARNcode rc = channel.expect_ok(ZARNE_PARTIAL_FILE, what)) return rc;
  if (ZARNcode rc = channel.send_byte(kOk)) return rc;
  int status = 0;
  return channel.finish(status);
}

ZARNcode send_body(Transfer& t, ScpChannel& channel, zarn_off_t size) {
  std::vector<char> buffer(kTransferBufferBytes);
  FlowControl flow(t);
  zarn_off_t sent = 0;
  while (sent < size) {
    size_t got = 0;
    size_t want = static_cast<size_t>(
        std::min<zarn_off_t>(flow.send_chunk(buffer.size()), size - sent));
    ZARNcode rc = t.read_upload(buffer.data(), want, got);
    // The source has nothing to give yet. Waiting and trying again leaves `sent` alone, unlike the
    // empty read below, which means the data has ended.
    if (rc == ZARNE_AGAIN) {
      if (ZARNcode idle = t.idle(10)) return idle;
      continue;
    }
    if (rc) return rc;
    // The size was announced and the remote scp counts on it, so a short upload cannot be
    // completed as a smaller file.
    if (got == 0) {
      return t.failf(ZARNE_UPLOAD_FAILED,
                     "The upload ended after %" PRId64 " of the %" PRId64 " bytes announced",
                     sent, size);
    }
    if (ZARNcode w = channel.write(buffer.data(), got, &flow)) return w;
    sent += static_cast<zarn_off_t>(got);
  }
  return ZARNE_OK;
}

ZARNcode upload(Transfer& t, Session& s, const std::string& path) {
  const zarn_off_t size = t.opts.infilesize;
  // A negative size stands for unknown, and the protocol line that opens an upload has no way to
  // say that.
  if (size < 0) {
    return t.failf(ZARNE_UPLOAD_FAILED,
                   "SCP must announce the size before sending, and this upload's is unknown");
  }
  if (t.opts.resume_from != 0 || t.opts.append) {
    return t.failf(ZARNE_UPLOAD_FAILED, "SCP can only replace a whole file; use SFTP to %s",
                   t.opts.append ? "append" : "resume");
  }
  const std::string what = "SCP cannot store " + path;
  ScpChannel channel(t, s);
  if (ZARNcode rc = channel.start("scp -t " + shell_quoted(path))) return rc;
  // The receiving scp speaks first: it sends a zero byte when it is ready for the file line. Each
  // step below likewise waits for its answer before the next one is sent.
  if (ZARNcode rc = channel.expect_ok(ZARNE_UPLOAD_FAILED, what)) return rc;
  char announce[64];
  // For 5 bytes stored at /tmp/a the line is "C0644 5 a" and a newline. The fixed buffer holds
  // only the mode and the size, at most 26 characters, while the name, which can have any length,
  // is appended to a string.
  snprintf(announce, sizeof announce, "C%04o %" PRId64 " ", kNewFileMode, size);
  std::string line = announce + base_name(path) + "\n";
  if (ZARNcode rc = channel.write(line.data(), line.size())) return rc;
  if (ZARNcode rc = channel.expect_ok(ZARNE_UPLOAD_FAILED, what)) return rc;
  t.set_upload_total(size);
  if (ZARNcode rc = send_body(t, channel, size)) return rc;
  // Marks the end of the content; sent for an empty file too.
  if (ZARNcode rc = channel.send_byte(kOk)) return rc;
  if (ZARNcode rc = channel.expect_ok(ZARNE_UPLOAD_FAILED, what)) return rc;
  int status = 0;
  if (ZARNcode rc = channel.finish(status)) return rc;
  // A status of -1 means the server reported none. That is no failure, since the stored file has
  // been acknowledged above.
  if (status > 0) {
    return t.failf(ZARNE_UPLOAD_FAILED, "The server's scp ended with status %d storing %s", status,
                   path.c_str());
  }
  return ZARNE_OK;
}

}  // namespace

ZARNcode scp_transfer(Transfer& t, Session& session, const RemotePath& remote) {
  // The URL path "/~/" ends up here as well, with an empty path. Other home-relative paths go on
  // without a leading slash, and the remote scp resolves them from the directory the login starts
  // in.
  if (remote.directory || remote.path.empty()) {
    return t.failf(ZARNE_URL_MALFORMAT, "SCP needs a file name in the URL, not a directory");
  }
  return t.opts.upload ? upload(t, session, remote.path) : download(t, session, remote.path);
}

}  // namespace zarn::ssh
