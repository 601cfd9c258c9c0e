// The control channel: commands out, replies in (both shown in the trace
// by the line channel); every reply line also goes to the header function
// as the server sent it.
#include <cstdio>

#include "core/transfer.h"
#include "proto/ftp/dialogue.h"

namespace zarn::ftp {

namespace {

bool is_password_command(const std::string& command) {
  return command.compare(0, 5, "PASS ") == 0;
}

// The header function (or the header stream) sees every reply line; the
// body stream does not, so -i and -I show only the lines this engine makes.
ZARNcode pass_to_header_function(Transfer& t, const std::string& line) {
  const Options& o = t.opts;
  t.info.header_size += static_cast<long>(line.size());
  if (o.header_function) {
    if (o.header_function(const_cast<char*>(line.data()), 1, line.size(), o.header_data) != line.size())
      return t.failf(ZARNE_WRITE_ERROR, "Failed writing header");
  } else if (o.header_data) {
    if (fwrite(line.data(), 1, line.size(), static_cast<FILE*>(o.header_data)) != line.size())
      return t.failf(ZARNE_WRITE_ERROR, "Failed writing header");
  }
  return ZARNE_OK;
}

}  // namespace

ZARNcode Dialogue::send(const std::string& command) {
  t_.info.request_size += static_cast<long>(command.size() + 2);
  // The trace shows that a password went, not the password.
  ZARNcode rc = session_->channel.send_line(t_, command, is_password_command(command) ? "PASS ****" : "");
  if (rc) reusable_ = false;
  return rc;
}

ZARNcode Dialogue::read_reply(Reply& reply) {
  Session& s = *session_;
  std::string line;
  while (true) {
    bool closed = false;
    if (ZARNcode rc = s.channel.read_line(t_, line, closed)) {
      reusable_ = false;
      return rc;
    }
    if (closed) {
      reusable_ = false;
      return t_.failf(ZARNE_GOT_NOTHING, "The server closed the control connection%s",
                      s.reader.mid_reply() ? " in the middle of a reply" : "");
    }
    line += "\r\n";
    std::string_view input = line;
    switch (s.reader.feed(input, reply)) {
      case ReplyReader::Status::complete:
        t_.info.response_code = reply.code;
        for (const std::string& text : reply.lines) {
          if (ZARNcode rc = pass_to_header_function(t_, text + "\r\n")) return rc;
        }
        return ZARNE_OK;
      case ReplyReader::Status::malformed:
        reusable_ = false;
        line.resize(line.size() - 2);
        return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "The server's reply is not FTP: \"%.100s\"", line.c_str());
      case ReplyReader::Status::line_too_long:
        reusable_ = false;
        return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "The server sent a reply line longer than %zu bytes",
                        ReplyReader::kDefaultMaxLine);
      case ReplyReader::Status::need_more:
        break;
    }
  }
}

ZARNcode Dialogue::command(const std::string& command, Reply& reply) {
  if (ZARNcode rc = send(command)) return rc;
  return read_reply(reply);
}

ZARNcode Dialogue::refused(ZARNcode code, const std::string& command, const Reply& reply) {
  const std::string shown = is_password_command(command) ? "PASS" : command;
  std::string line(reply.last_line());
  return t_.failf(code, "%s: the server replied \"%s\"", shown.c_str(), line.c_str());
}

}  // namespace zarn::ftp
