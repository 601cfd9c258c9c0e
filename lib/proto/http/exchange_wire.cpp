// The exchange on the wire: getting a connection, sending the request,
// reading the response head and body.
#include <cstring>

#include "core/transfer.h"
#include "proto/http/exchange.h"
#include "proto/http/http2.h"
#include "net/tls.h"

namespace zarn::http {

bool Exchange::wants_http2() const { return http::wants_http2(t_); }

// False while no connection is held. An h2c connection whose upgrade is still unanswered counts as
// HTTP/1.1 here, because speaks_http2 looks for a session that is already running.
bool Exchange::framed_by_stream() const { return conn_ && speaks_http2(conn_->top()); }

// conn_ is cleared first, so a failed acquire leaves it null instead of pointing at the connection
// of an earlier attempt. reused_ is kept because it later decides whether a failure is worth
// another try.
ZARNcode Exchange::acquire_connection(bool fresh) {
  conn_ = nullptr;
  ZARNcode rc = net::acquire(t_, handler_, endpoint_, route_, lease_, fresh);
  if (rc) return rc;
  conn_ = &lease_.conn();
  reused_ = lease_.reused();
  return ZARNE_OK;
}

void Exchange::release_connection(bool clean) {
  if (!lease_) return;
  net::release(t_, lease_, clean);
  conn_ = nullptr;
}

// request_size grows only after the send succeeded. It counts the head and any chunk framing,
// while the upload counter in send_request_body gets payload bytes alone.
ZARNcode Exchange::send_chunk(const char* data, size_t length) {
  if (ZARNcode rc = conn_->send_all(t_, data, length)) return rc;
  t_.info.request_size += static_cast<long>(length);
  return ZARNE_OK;
}

ZARNcode Exchange::send_request_body() {
  body_sent_ = true;
  // Room around the data for the chunk's size line and its closing CR LF.
  constexpr size_t kFront = 12;
  constexpr size_t kBack = 2;
  std::vector<char> chunk(std::max<size_t>(t_.buffer_size(), 64 * 1024));
  // The data is read past a gap, so that the size line can be put right in front of it and the
  // chunk leaves in one send without moving the payload. With got = 5 the line "5\r\n" takes 3
  // bytes and starts at offset 9 of the 12. The gap holds at most ten hex digits and the CR LF.
  char* data = chunk.data() + (plan_.chunked ? kFront : 0);
  size_t room = chunk.size() - (plan_.chunked ? kFront + kBack : 0);
  for (;;) {
    size_t got = 0;
    if (ZARNcode rc = plan_.body->read(t_, data, room, got)) return rc;
    if (got == 0) break;
    t_.debug(ZARNINFO_DATA_OUT, data, got);
    if (plan_.chunked) {
      char size_line[kFront + 1];
      int n = snprintf(size_line, sizeof size_line, "%zx\r\n", got);
      char* start = data - n;
      std::memcpy(start, size_line, static_cast<size_t>(n));
      std::memcpy(data + got, "\r\n", kBack);
      if (ZARNcode rc = send_chunk(start, got + static_cast<size_t>(n) + kBack)) return rc;
    } else {
      if (ZARNcode rc = send_chunk(data, got)) return rc;
    }
    t_.count_upload(got);
  }
  // The zero-size chunk ends the body, and goes out even when the source gave no data at all.
  if (plan_.chunked) return send_chunk("0\r\n\r\n", 5);
  return ZARNE_OK;
}

ZARNcode Exchange::deliver_head_lines() {
  for (std::string_view line : head_.raw_lines()) {
    t_.debug(ZARNINFO_HEADER_IN, line.data(), line.size());
    if (ZARNcode rc = t_.deliver_header(line.data(), line.size())) return rc;
  }
  return ZARNE_OK;
}

// Parses bytes left over from earlier reads before it asks the connection for more. A close before
// the first response byte returns ZARNE_OK with got_nothing set, leaving the verdict to the
// caller. got_response_byte_ lasts for the whole attempt, so a close after a 100 head is an error
// instead.
ZARNcode Exchange::read_head(bool& got_nothing) {
  got_nothing = false;
  head_.reset();
  for (;;) {
    // Refill only once everything was used: the read lands at the start of buffer_ and would
    // overwrite unparsed bytes.
    if (rest_begin_ == rest_end_) {
      size_t got = 0;
      if (ZARNcode rc = conn_->recv_some(t_, buffer_.data(), buffer_.size(), got)) {
        // A dead reused connection is worth a new one; an HTTP/2 stream the
        // server reset is its answer (a refused one goes again on its own).
        if (!got_response_byte_ && reused_ && rc != ZARNE_HTTP2) retry_ = true;
        return rc;
      }
      if (got == 0) {
        if (!got_response_byte_) {
          got_nothing = true;
          return ZARNE_OK;
        }
        return t_.failf(ZARNE_WEIRD_SERVER_REPLY,
                        "The server closed the connection in the middle of the response head");
      }
      if (!got_response_byte_) {
        got_response_byte_ = true;
        conn_->set_quiet(false);
        t_.mark_starttransfer();
      }
      rest_begin_ = 0;
      rest_end_ = got;
    }
    size_t used = 0;
    auto result = head_.feed(buffer_.data() + rest_begin_, rest_end_ - rest_begin_, used);
    // Bytes the parser did not use stay between rest_begin_ and rest_end_, where read_body or the
    // next read_head finds them.
    rest_begin_ += used;
    if (result == ResponseHeadParser::Result::error)
      return t_.failf(head_.error_code(), "%s", head_.error_message().c_str());
    if (result == ResponseHeadParser::Result::complete) return deliver_head_lines();
  }
}

ZARNcode Exchange::body_bytes(const char* data, size_t length, const Sink& sink) {
  t_.debug(ZARNINFO_DATA_IN, data, length);
  return sink(data, length);
}

// Serves buffered bytes first, then reads. With a length of 10 and 4 bytes buffered, those 4 go to
// the sink, left drops to 6 and the next read asks for at most 6, so nothing past the body is
// taken off the connection. length matters only for Framing::length.
ZARNcode Exchange::read_body(Framing framing, int64_t length, const Sink& sink) {
  int64_t left = length;
  for (;;) {
    size_t avail = rest_end_ - rest_begin_;
    if (framing == Framing::chunked && avail > 0) {
      const char* data = buffer_.data() + rest_begin_;
      size_t used = 0;
      // The sink gets everything available, since only the decoder can tell where the body ends.
      // It answers through chunk_used_ and chunk_done_, and bytes after the last chunk stay in the
      // buffer.
      ZARNcode rc = sink(data, avail);  // the chunked decoder; reports what it used
      used = chunk_used_;
      if (used) t_.debug(ZARNINFO_DATA_IN, data, used);
      rest_begin_ += used;
      if (rc) return rc;
      if (chunk_done_) return ZARNE_OK;
      continue;
    }
    if (framing == Framing::length) {
      if (left == 0) return ZARNE_OK;
      avail = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(avail)));
    }
    if (avail > 0) {
      const char* data = buffer_.data() + rest_begin_;
      // Advanced before the sink runs, so these bytes count as consumed even if the sink fails.
      rest_begin_ += avail;
      if (framing == Framing::length) left -= static_cast<int64_t>(avail);
      if (ZARNcode rc = body_bytes(data, avail, sink)) return rc;
      continue;
    }
    size_t want = buffer_.size();
    if (framing == Framing::length)
      want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
    size_t got = 0;
    if (ZARNcode rc = conn_->recv_some(t_, buffer_.data(), want, got)) return rc;
    if (got == 0) {
      // Without a length or chunks, the close itself is the normal end of the body.
      if (framing == Framing::close) return ZARNE_OK;
      if (framing == Framing::length)
        return t_.failf(ZARNE_PARTIAL_FILE, "Transfer closed with %lld bytes remaining to read",
                        static_cast<long long>(left));
      return t_.failf(ZARNE_PARTIAL_FILE,
                      "Transfer closed before the end of the chunked body");
    }
    rest_begin_ = 0;
    rest_end_ = got;
  }
}

// The request head for the debug function. Over HTTP/2 the same fields go
// out as a stream's headers, so the request line names that version.
void Exchange::show_request_head() {
  if (!framed_by_stream()) {
    t_.debug(ZARNINFO_HEADER_OUT, plan_.head.data(), plan_.head.size());
    return;
  }
  // Only this copy is changed. The head that is sent keeps its HTTP/1.1 form, which the HTTP/2
  // filter parses.
  std::string shown = plan_.head;
  size_t line_end = shown.find("\r\n");
  // Searching backwards from the line's end finds the version and not similar text in the target:
  // "GET / HTTP/1.1" is shown as "GET / HTTP/2".
  size_t version = shown.rfind(" HTTP/1.", line_end);
  if (line_end != std::string::npos && version != std::string::npos)
    shown.replace(version, line_end - version, " HTTP/2");
  t_.debug(ZARNINFO_HEADER_OUT, shown.data(), shown.size());
}

// Looks for a final answer after the body could not be sent, passing over 1xx heads. Returns false
// if reading fails or the server closed without a byte. The connection is not kept either way, as
// the request on it is incomplete.
bool Exchange::salvage_reply(bool& final_seen) {
  conn_->keep_alive = false;
  conn_->set_quiet(true);
  for (;;) {
    bool got_nothing = false;
    const bool read = read_head(got_nothing) == ZARNE_OK && !got_nothing;
    if (!read) {
      conn_->set_quiet(reused_);
      return false;
    }
    if (!head_.informational() || head_.status() == 101) {
      t_.infof("The server answered before taking the whole request body");
      conn_->set_quiet(reused_);
      final_seen = true;
      return true;
    }
  }
}

// One attempt on the connection already acquired: head, optional wait for 100, body, then heads
// until a final one. On an error, retry_ says whether the failure looks like a stale reused
// connection.
ZARNcode Exchange::exchange_once() {
  retry_ = false;
  got_response_byte_ = false;
  body_sent_ = false;
  rest_begin_ = rest_end_ = 0;
  conn_->set_quiet(reused_);
  t_.mark_pretransfer();
  // Has to come before the trace and the send, so that both carry the upgrade fields.
  add_upgrade_fields(conn_->top(), t_, plan_.head);
  show_request_head();
  if (ZARNcode rc = send_chunk(plan_.head.data(), plan_.head.size())) {
    retry_ = reused_;
    return rc;
  }
  bool final_seen = false;
  if (plan_.body) {
    bool answered = false;
    // HTTP/2 servers wait for the body without a 100 (the field is dropped).
    if (plan_.expect_continue && !framed_by_stream()) {
      // If the wait ends with no answer, the body is sent anyway.
      if (ZARNcode rc = conn_->wait_readable(t_, static_cast<int>(t_.opts.expect_100_timeout_ms),
                                             answered))
        return rc;
    }
    while (answered) {
      // The server spoke before the body went out: 100 means go on, any
      // final answer means the body is not wanted.
      bool got_nothing = false;
      if (ZARNcode rc = read_head(got_nothing)) return rc;
      if (got_nothing) break;
      if (head_.status() == 100) break;
      if (head_.informational()) continue;
      final_seen = true;
      conn_->keep_alive = false;  // the server may still expect the body we skip
      break;
    }
    if (!final_seen) {
      conn_->set_quiet(true);
      ZARNcode rc = send_request_body();
      conn_->set_quiet(reused_);
      if (rc) {
        // Once any response byte came, even a 100, the connection was evidently alive and the
        // request is not repeated.
        retry_ = reused_ && !got_response_byte_;
        if (retry_) return rc;
        // A server may answer (401, 413) and close before taking the whole
        // body: its answer is the result, not the failed send.
        if (rc != ZARNE_SEND_ERROR || !salvage_reply(final_seen)) {
          if (rc != ZARNE_SEND_ERROR) return rc;
          return t_.failf(rc, "Send failure on the connection to %s: %s", host_.c_str(),
                          strerror(conn_->last_errno()));
        }
      }
    }
  }
  // Skipped when the final head was already read, before the body or by salvage_reply.
  while (!final_seen) {
    bool got_nothing = false;
    if (ZARNcode rc = read_head(got_nothing)) return rc;
    if (got_nothing) {
      if (reused_) {
        retry_ = true;
        return ZARNE_GOT_NOTHING;
      }
      return t_.failf(ZARNE_GOT_NOTHING, "Empty reply from server");
    }
    // 101 is in the 1xx range but ends the wait, as no further HTTP/1.1 head follows it.
    if (!head_.informational() || head_.status() == 101) final_seen = true;
  }
  return handle_response();
}

}  // namespace zarn::http
