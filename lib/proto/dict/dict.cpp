#include "proto/dict/dict.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/transfer.h"
#include "net/connector.h"
#include "net/line_channel.h"
#include "proto/dict/command.h"
#include "util/strings.h"

namespace zarn {

namespace dict {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// The server's side of the dialogue: every byte goes to the body as it
// arrives, and the lines are followed to see where each answer ends.
class Replies {
 public:
  Replies(Transfer& t, net::Connection& conn) : t_(t), conn_(conn), buffer_(t.buffer_size()) {}

  // Reads up to the status line that ends the current answer; `code` is
  // its code, or 0 when the server closed first.
  ZARNcode read_answer(int& code, std::string& status_line) {
    code = 0;
    for (;;) {
      if (take_line(code, status_line)) return ZARNE_OK;
      if (pending_.size() > kMaxLine)
        return t_.failf(ZARNE_WEIRD_SERVER_REPLY, "DICT server sent a line over %zu bytes",
                        kMaxLine);
      size_t got = 0;
      if (ZARNcode rc = conn_.recv_some(t_, buffer_.data(), buffer_.size(), got)) return rc;
      if (got == 0) return ZARNE_OK;
      if (received_ == 0) t_.mark_starttransfer();
      received_ += got;
      t_.debug(ZARNINFO_DATA_IN, buffer_.data(), got);
      if (ZARNcode rc = t_.deliver_body(buffer_.data(), got)) return rc;
      pending_.append(buffer_.data(), got);
    }
  }

  bool received_anything() const { return received_ > 0; }

 private:
  // Consumes whole lines from what arrived; true at a final status line.
  bool take_line(int& code, std::string& status_line) {
    for (;;) {
      size_t end = pending_.find('\n', start_);
      if (end == std::string::npos) {
        pending_.erase(0, start_);
        start_ = 0;
        return false;
      }
      std::string_view line =
          without_line_end(std::string_view(pending_).substr(start_, end + 1 - start_));
      start_ = end + 1;
      if (int final_code = reader_.line(line)) {
        code = final_code;
        status_line = line;
        return true;
      }
    }
  }

  Transfer& t_;
  net::Connection& conn_;
  std::vector<char> buffer_;
  std::string pending_;
  size_t start_ = 0;
  size_t received_ = 0;
  ReplyReader reader_;
};

ZARNcode closed_early(Transfer& t, const Replies& replies) {
  if (!replies.received_anything())
    return t.failf(ZARNE_GOT_NOTHING, "DICT server closed the connection without a word");
  return t.failf(ZARNE_RECV_ERROR, "DICT server closed the connection before its answer ended");
}

// A refusal of the lookup: "not found" for the replies that say nothing
// matched (no such database or strategy, no match, none present), a failed
// command otherwise.
ZARNcode refused(Transfer& t, int code, const std::string& status_line) {
  ZARNcode result = (code >= 550 && code <= 559) ? ZARNE_REMOTE_FILE_NOT_FOUND : ZARNE_QUOTE_ERROR;
  return t.failf(result, "DICT server answered: %s", status_line.c_str());
}

ZARNcode dialogue(Transfer& t, net::Connection& conn, const std::string& command) {
  Replies replies(t, conn);
  net::LineChannel channel(conn);
  int code = 0;
  std::string status;
  if (ZARNcode rc = replies.read_answer(code, status)) return rc;
  if (code == 0) return closed_early(t, replies);
  if (code != 220) return t.failf(ZARNE_COULDNT_CONNECT, "DICT server refused the session: %s", status.c_str());
  t.mark_pretransfer();
  // The CLIENT line is a courtesy; a server that refuses it still answers lookups.
  if (ZARNcode rc = channel.send_line(t, "CLIENT zarn " LIBZARN_VERSION)) return rc;
  if (ZARNcode rc = replies.read_answer(code, status)) return rc;
  if (code == 0) return closed_early(t, replies);
  if (ZARNcode rc = channel.send_line(t, command)) return rc;
  if (ZARNcode rc = replies.read_answer(code, status)) return rc;
  if (code == 0) return closed_early(t, replies);
  ZARNcode result = code >= 400 ? refused(t, code, status) : ZARNE_OK;
  // Goodbye; the server closes after its 221, and the lookup's result stands either way.
  if (channel.send_line(t, "QUIT") == ZARNE_OK) {
    int bye = 0;
    std::string bye_line;
    replies.read_answer(bye, bye_line);
  }
  return result;
}

ZARNcode perform(const ProtocolHandler& self, Transfer& t) {
  std::string command, error;
  if (ZARNcode rc = command_for_path(t.url.path, command, error))
    return t.failf(rc, "%s", error.c_str());
  net::Endpoint endpoint;
  if (ZARNcode rc = net::endpoint_for(t, self, endpoint)) return rc;
  net::Lease lease;
  if (ZARNcode rc = net::acquire(t, self, endpoint, lease)) return rc;
  ZARNcode rc = dialogue(t, lease.conn(), command);
  net::release(t, lease, false);
  return rc;
}

}  // namespace

}  // namespace dict

const ProtocolHandler dict_handler = {"dict", ZARNPROTO_DICT, 2628, 0, dict::perform, nullptr};

}  // namespace zarn
