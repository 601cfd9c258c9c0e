/*
 * Four body sources share one pull contract: the engine calls `read` until it returns ZARNE_OK
 * with `got` at 0, and calls `rewind` before sending the same body again. Bytes in memory, the
 * read function and a multipart form are the origins, while the CR LF source wraps another source
 * and rewrites what it yields. Each source keeps its own position, so one object serves one
 * transfer at a time. The factories at the end hand ownership to the caller, and only the form one
 * can fail, since it has parts to build first.
 */
#include "proto/http/body_source.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "core/transfer.h"

namespace zarn::http {

namespace {

class MemoryBody : public BodySource {
 public:
  // Only the view is kept, so the bytes must outlive this object, including resends after a
  // rewind.
  explicit MemoryBody(std::string_view data) : data_(data) {}
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }
  ZARNcode read(Transfer&, char* buffer, size_t capacity, size_t& got) override {
    // `offset_` never passes the size, so the subtraction cannot wrap. Ten bytes read with a
    // capacity of 4 come out as 4, 4, 2 and then 0, which is the end.
    got = std::min(capacity, data_.size() - offset_);
    std::memcpy(buffer, data_.data() + offset_, got);
    offset_ += got;
    return ZARNE_OK;
  }
  ZARNcode rewind(Transfer&) override {
    offset_ = 0;
    return ZARNE_OK;
  }

 private:
  std::string_view data_;
  size_t offset_ = 0;
};

class CallbackBody : public BodySource {
 public:
  explicit CallbackBody(int64_t size) : size_(size) {}
  int64_t size() const override { return size_; }
  ZARNcode read(Transfer& t, char* buffer, size_t capacity, size_t& got) override {
    // With an announced size the read function is never offered more room than is left: at 7 of 10
    // bytes sent, a capacity of 100 becomes 3. Once all are sent the end is reported without
    // calling it again. A negative size skips this, and only an empty read ends the body.
    if (size_ >= 0) {
      int64_t left = size_ - sent_;
      if (left <= 0) {
        got = 0;
        return ZARNE_OK;
      }
      capacity = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(capacity)));
    }
    for (;;) {
      ZARNcode rc = t.read_upload(buffer, capacity, got);
      if (rc != ZARNE_AGAIN) {
        // Only successful reads count, so `sent_` stays exact for the limit above and for the
        // early-end check below.
        if (rc == ZARNE_OK) sent_ += static_cast<int64_t>(got);
        if (rc == ZARNE_OK && got == 0 && size_ >= 0 && sent_ < size_)
          return t.failf(ZARNE_READ_ERROR,
                         "The upload ended after %lld of the announced %lld bytes",
                         static_cast<long long>(sent_), static_cast<long long>(size_));
        return rc;
      }
      // Paused by the read function: zarn_easy_pause resumes it.
      if (ZARNcode wait = t.wait_unpaused(t.pause.send)) return wait;
    }
  }
  ZARNcode rewind(Transfer& t) override {
    // A body from which nothing was taken is already at its start, so the caller's stream need not
    // be able to rewind.
    if (sent_ == 0) return ZARNE_OK;
    if (ZARNcode rc = t.rewind_upload()) return rc;
    // Reset only after the rewind worked; a failed one leaves the count matching the stream's real
    // position.
    sent_ = 0;
    return ZARNE_OK;
  }

 private:
  int64_t size_;
  int64_t sent_ = 0;
};

class FormBody : public BodySource {
 public:
  int64_t size() const override { return body.size(); }
  ZARNcode read(Transfer& t, char* buffer, size_t capacity, size_t& got) override {
    ZARNcode rc = body.read(buffer, capacity, got);
    // The message goes through "%s" because a percent sign in it would otherwise be read as a
    // format.
    if (rc) return t.failf(rc, "%s", body.error_message().c_str());
    return ZARNE_OK;
  }
  ZARNcode rewind(Transfer& t) override {
    ZARNcode rc = body.rewind();
    if (rc) return t.failf(rc, "%s", body.error_message().c_str());
    return ZARNE_OK;
  }
  // Public so that `form_body` can build it in place before the object is handed out as a plain
  // BodySource.
  MultipartBody body;
};

// Turns every line feed of the data into CR LF. The size that results is
// not known beforehand, so the body goes out chunked.
class CrlfBody : public BodySource {
 public:
  explicit CrlfBody(std::unique_ptr<BodySource> data) : data_(std::move(data)) {}
  int64_t size() const override { return -1; }
  ZARNcode read(Transfer& t, char* buffer, size_t capacity, size_t& got) override {
    // Read at most half, so that a block of nothing but line feeds fits.
    size_t raw = 0;
    if (ZARNcode rc = data_->read(t, buffer, std::max<size_t>(1, capacity / 2), raw)) return rc;
    size_t feeds = static_cast<size_t>(std::count(buffer, buffer + raw, '\n'));
    if (raw + feeds > capacity) return t.failf(ZARNE_READ_ERROR, "Upload buffer too small");
    // Expand in place from the end.
    size_t out = raw + feeds;
    // Going backwards keeps writes at or above the byte being read, so nothing unread is
    // overwritten. For "a\nb", `raw` is 3 and `feeds` 1: b moves to index 3, the line feed to 2,
    // the carriage return to 1, and a stays at 0.
    for (size_t in = raw; in-- > 0;) {
      buffer[--out] = buffer[in];
      if (buffer[in] == '\n') buffer[--out] = '\r';
    }
    got = raw + feeds;
    return ZARNE_OK;
  }
  ZARNcode rewind(Transfer& t) override { return data_->rewind(t); }

 private:
  std::unique_ptr<BodySource> data_;
};

}  // namespace

std::unique_ptr<BodySource> crlf_body(std::unique_ptr<BodySource> data) {
  return std::make_unique<CrlfBody>(std::move(data));
}

std::unique_ptr<BodySource> memory_body(std::string_view data) {
  return std::make_unique<MemoryBody>(data);
}

std::unique_ptr<BodySource> callback_body(int64_t size) {
  return std::make_unique<CallbackBody>(size);
}

ZARNcode form_body(Transfer& t, const zarn_httppost* form, std::unique_ptr<BodySource>& out,
                   std::string& content_type) {
  auto body = std::make_unique<FormBody>();
  // Parts read from a pipe or standard input are waited for under the
  // transfer's limits (-m, the progress function), not in read(2).
  auto wait_readable = [&t](int fd) {
    pollfd entry{fd, POLLIN, 0};
    int ready = 0;
    while (ready == 0) {
      if (ZARNcode rc = t.wait(&entry, 1, -1, ready)) return rc;
    }
    return ZARNE_OK;
  };
  if (ZARNcode rc = body->body.build(form, wait_readable))
    return t.failf(rc, "%s", body->body.error_message().c_str());
  content_type = body->body.content_type();
  // The content type is read first, because the move leaves `body` empty. On failure neither
  // output is touched.
  out = std::move(body);
  return ZARNE_OK;
}

}  // namespace zarn::http
