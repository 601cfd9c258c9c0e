// SCP: one whole file down or up over an exec channel. The protocol has no
// offsets, so ranges and resumes are refused rather than served wrong.
#include <cinttypes>
#include <vector>

#include "core/transfer.h"
#include "proto/ssh/engines.h"
#include "proto/ssh/libssh2_calls.h"

namespace zarn::ssh {
namespace {

constexpr int kNewFileMode = 0644;

// The server's complaint ("scp: x: No such file or directory") decides
// the result.
ZARNcode code_for_refusal(const std::string& reason, ZARNcode fallback) {
  if (reason.find("No such file") != std::string::npos) return ZARNE_REMOTE_FILE_NOT_FOUND;
  if (reason.find("Permission denied") != std::string::npos) return ZARNE_REMOTE_ACCESS_DENIED;
  return fallback;
}

class Channel {
 public:
  Channel(Transfer& t, Session& s) : t_(t), s_(s) {}
  ~Channel() {
    if (channel_) libssh2_channel_free(channel_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  LIBSSH2_CHANNEL*& get() { return channel_; }
  LIBSSH2_CHANNEL* raw() const { return channel_; }

  // Ends our side and waits for the server to close its side.
  ZARNcode finish(bool sent_data) {
    long rc = 0;
    if (sent_data) {
      if (ZARNcode w = repeat(t_, s_, [&] { return libssh2_channel_send_eof(channel_); }, rc))
        return w;
      if (ZARNcode w = repeat(t_, s_, [&] { return libssh2_channel_wait_eof(channel_); }, rc))
        return w;
    }
    if (ZARNcode w = repeat(t_, s_, [&] { return libssh2_channel_close(channel_); }, rc)) return w;
    return repeat(t_, s_, [&] { return libssh2_channel_wait_closed(channel_); }, rc);
  }

 private:
  Transfer& t_;
  Session& s_;
  LIBSSH2_CHANNEL* channel_ = nullptr;
};

ZARNcode refuse_offsets(Transfer& t) {
  if (t.opts.range && !t.opts.range->empty()) {
    return t.failf(ZARNE_RANGE_ERROR, "SCP cannot fetch a byte range; use SFTP");
  }
  if (t.opts.resume_from != 0) {
    return t.failf(ZARNE_BAD_DOWNLOAD_RESUME, "SCP cannot resume a transfer; use SFTP");
  }
  return ZARNE_OK;
}

ZARNcode download(Transfer& t, Session& s, const std::string& path) {
  if (ZARNcode rc = refuse_offsets(t)) return rc;
  Channel channel(t, s);
  libssh2_struct_stat st{};
  ZARNcode waited =
      repeat_for(t, s, [&] { return libssh2_scp_recv2(s.raw(), path.c_str(), &st); },
                 channel.get());
  if (waited) return waited;
  if (!channel.raw()) {
    std::string reason = s.last_error();
    return t.failf(code_for_refusal(reason, ZARNE_SSH), "SCP cannot fetch %s: %s", path.c_str(),
                   reason.empty() ? "the server refused" : reason.c_str());
  }
  const zarn_off_t size = static_cast<zarn_off_t>(st.st_size);
  t.info.filetime = static_cast<long>(st.st_mtime);
  t.set_download_total(size);
  if (t.opts.nobody) {
    std::string line = "Content-Length: " + std::to_string(size) + "\r\n";
    if (ZARNcode rc = t.deliver_header(line.data(), line.size())) return rc;
    return channel.finish(false);
  }
  std::vector<char> buffer(kTransferBufferBytes);
  FlowControl flow(t);
  zarn_off_t got = 0;
  while (got < size) {
    if (ZARNcode rc = flow.before_receive()) return rc;
    size_t want = static_cast<size_t>(std::min<zarn_off_t>(buffer.size(), size - got));
    long n = 0;
    waited = repeat(t, s, [&] {
      return libssh2_channel_read_ex(channel.raw(), 0, buffer.data(), want);
    }, n);
    if (waited) return waited;
    if (n < 0) return s.fail(t, ZARNE_RECV_ERROR, "Receiving " + path + " failed");
    if (n == 0 && libssh2_channel_eof(channel.raw())) break;
    if (n == 0) continue;
    if (got == 0) t.mark_starttransfer();
    t.count_download_wire(static_cast<size_t>(n));
    if (ZARNcode rc = t.deliver_body(buffer.data(), static_cast<size_t>(n))) return rc;
    got += n;
  }
  if (got < size) {
    return t.failf(ZARNE_PARTIAL_FILE, "SCP delivered %" PRId64 " of %" PRId64 " bytes of %s",
                   got, size, path.c_str());
  }
  return channel.finish(false);
}

ZARNcode upload(Transfer& t, Session& s, const std::string& path) {
  const zarn_off_t size = t.opts.infilesize;
  if (size < 0) {
    return t.failf(ZARNE_UPLOAD_FAILED,
                   "SCP must announce the size before sending: the upload's size is unknown");
  }
  if (t.opts.resume_from != 0 || t.opts.append) {
    return t.failf(ZARNE_UPLOAD_FAILED, "SCP can only replace a whole file; use SFTP to %s",
                   t.opts.append ? "append" : "resume");
  }
  Channel channel(t, s);
  ZARNcode waited = repeat_for(t, s, [&] {
    return libssh2_scp_send64(s.raw(), path.c_str(), kNewFileMode,
                              static_cast<libssh2_int64_t>(size), 0, 0);
  }, channel.get());
  if (waited) return waited;
  if (!channel.raw()) {
    std::string reason = s.last_error();
    return t.failf(code_for_refusal(reason, ZARNE_UPLOAD_FAILED), "SCP cannot store %s: %s",
                   path.c_str(), reason.empty() ? "the server refused" : reason.c_str());
  }
  t.set_upload_total(size);
  std::vector<char> buffer(kTransferBufferBytes);
  FlowControl flow(t);
  zarn_off_t sent = 0;
  while (sent < size) {
    size_t got = 0;
    size_t want = static_cast<size_t>(std::min<zarn_off_t>(buffer.size(), size - sent));
    ZARNcode rc = t.read_upload(buffer.data(), want, got);
    if (rc == ZARNE_AGAIN) {
      if (ZARNcode idle = t.idle(10)) return idle;
      continue;
    }
    if (rc) return rc;
    if (got == 0) {
      return t.failf(ZARNE_UPLOAD_FAILED,
                     "The upload ended after %" PRId64 " of the %" PRId64 " bytes announced",
                     sent, size);
    }
    const char* data = buffer.data();
    while (got > 0) {
      if (ZARNcode held = flow.before_send()) return held;
      long n = 0;
      waited = repeat(t, s, [&] {
        return libssh2_channel_write_ex(channel.raw(), 0, data, got);
      }, n);
      if (waited) return waited;
      if (n < 0) return s.fail(t, ZARNE_UPLOAD_FAILED, "Sending " + path + " failed");
      t.count_upload(static_cast<size_t>(n));
      data += n;
      got -= static_cast<size_t>(n);
      sent += n;
    }
  }
  if (ZARNcode rc = channel.finish(true)) return rc;
  int status = libssh2_channel_get_exit_status(channel.raw());
  if (status != 0) {
    return t.failf(ZARNE_UPLOAD_FAILED, "The server's scp ended with status %d storing %s", status,
                   path.c_str());
  }
  return ZARNE_OK;
}

}  // namespace

ZARNcode scp_transfer(Transfer& t, Session& session, const RemotePath& remote) {
  if (remote.directory || remote.path.empty()) {
    return t.failf(ZARNE_URL_MALFORMAT, "SCP needs a file name in the URL, not a directory");
  }
  return t.opts.upload ? upload(t, session, remote.path) : download(t, session, remote.path);
}

}  // namespace zarn::ssh
