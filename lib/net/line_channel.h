// The line dialogue of command/reply protocols (FTP, SMTP, POP3, IMAP) over
// a connection: commands go out as lines, replies are read line by line
// from a buffer that keeps whatever arrived past the current line. Every
// line sent or received shows in the trace as a header line, as it crosses
// the wire.
#pragma once

#include <zarn/zarn.h>

#include <string>
#include <string_view>

#include "net/connection.h"

namespace zarn::net {

class LineChannel {
 public:
  // Replies longer than this are refused: a peer cannot make us buffer
  // without end.
  static constexpr size_t kDefaultMaxLine = 64 * 1024;

  explicit LineChannel(Connection& conn, size_t max_line = kDefaultMaxLine)
      : conn_(&conn), max_line_(max_line) {}

  // The next line without its line end (CR LF or a bare LF). `closed` when
  // the peer closed before a whole line came; a line over the limit fails
  // with ZARNE_WEIRD_SERVER_REPLY.
  ZARNcode read_line(Transfer& t, std::string& line, bool& closed);

  // Exactly `length` bytes (an IMAP literal), buffered bytes first.
  ZARNcode read_exact(Transfer& t, size_t length, std::string& out, bool& closed);

  // Up to `capacity` bytes, buffered ones first; `got` 0 means closed.
  ZARNcode read_some(Transfer& t, char* buffer, size_t capacity, size_t& got);

  // Sends `line` followed by CR LF. `shown` replaces the text in the trace
  // when given (a command carrying a secret the trace must not show).
  ZARNcode send_line(Transfer& t, std::string_view line, std::string_view shown = {});

  // Raw bytes, as they are (message bodies, dot-stuffed data).
  ZARNcode send_raw(Transfer& t, std::string_view bytes);

  // Bytes received past the last line read. Must be 0 right after the reply
  // to STARTTLS: anything there was injected before the handshake.
  size_t buffered() const { return buffer_.size() - start_; }

  // The connection after the layers under it changed (TLS went on); the
  // buffer must be empty then.
  void rebind(Connection& conn) { conn_ = &conn; }
  Connection& connection() { return *conn_; }

 private:
  ZARNcode fill(Transfer& t, bool& closed);
  Connection* conn_;
  size_t max_line_;
  std::string buffer_;
  size_t start_ = 0;  // first unread byte of buffer_
};

}  // namespace zarn::net
