#include "proto/telnet/telnet.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/transfer.h"
#include "net/connector.h"
#include "proto/telnet/session.h"
#include "proto/telnet/settings.h"

namespace zarn {

namespace telnet {

namespace {

// Where the user's input comes from, and how to know it has some.
//  - No read function: the library's own reader on a FILE (standard input
//    unless ZARNOPT_READDATA names one); read here with read(2) on its
//    descriptor, as stdio would block until its buffer is full.
//  - A read function and a known upload size: a file, always ready.
//  - A read function and no size: it reads standard input (the tool's
//    callback does); called when descriptor 0 has data or is closed.
class Input {
 public:
  static constexpr int kRestMs = 50;

  explicit Input(Transfer& t) : t_(t) {
    if (!t.opts.read_function) {
      FILE* stream = t.opts.read_data ? static_cast<FILE*>(t.opts.read_data) : stdin;
      fd_ = fileno(stream);
      own_read_ = true;
    } else if (t.opts.infilesize >= 0) {
      fd_ = -1;  // always ready
    } else {
      fd_ = STDIN_FILENO;
    }
  }

  // The descriptor to wait on, or -1 when there is none to watch.
  int wait_fd() const { return done_ ? -1 : fd_; }
  // How long a wait may last for the input's sake (-1: as long as it
  // likes): a source that is always ready is read between looks at the
  // socket, after a short rest when it had nothing.
  int wait_limit_ms() const {
    if (done_ || fd_ >= 0) return -1;
    return resting_ ? kRestMs : 0;
  }
  // Whether to read after a wait that left `revents` on wait_fd().
  bool worth_reading(short revents) const { return !done_ && (fd_ < 0 || revents != 0); }

  // Reads what is there now; `got` 0 means nothing yet, or the end (the
  // input is then no longer watched).
  ZARNcode read(char* buffer, size_t capacity, size_t& got) {
    got = 0;
    resting_ = false;
    if (own_read_) return read_descriptor(buffer, capacity, got);
    ZARNcode rc = t_.read_upload(buffer, capacity, got);
    if (rc == ZARNE_AGAIN) {
      // The read function paused: it had nothing yet. Try again after the
      // next wait instead of waiting for zarn_easy_pause.
      t_.pause.send = false;
      resting_ = fd_ < 0;
      return ZARNE_OK;
    }
    if (rc == ZARNE_OK && got == 0) done_ = true;
    return rc;
  }

 private:
  ZARNcode read_descriptor(char* buffer, size_t capacity, size_t& got) {
    ssize_t n = ::read(fd_, buffer, capacity);
    if (n > 0) {
      got = static_cast<size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
      done_ = true;  // end of input, or input that cannot be read: stop sending
    }
    return ZARNE_OK;
  }

  Transfer& t_;
  int fd_ = -1;
  bool own_read_ = false;
  bool done_ = false;
  bool resting_ = false;  // an always-ready source paused; wait a little first
};

class Client {
 public:
  Client(Transfer& t, net::Connection& conn, Settings settings)
      : t_(t), conn_(conn), session_(std::move(settings)), input_(t),
        buffer_(t.buffer_size()) {}

  // Runs until the server closes (success) or something fails.
  ZARNcode run() {
    t_.mark_pretransfer();
    for (;;) {
      bool socket_ready = false, input_ready = false;
      if (ZARNcode rc = wait(socket_ready, input_ready)) return rc;
      if (socket_ready) {
        bool closed = false;
        if (ZARNcode rc = from_server(closed)) return rc;
        if (closed) return ZARNE_OK;
      }
      if (input_ready) {
        if (ZARNcode rc = to_server()) return rc;
      }
    }
  }

 private:
  ZARNcode wait(bool& socket_ready, bool& input_ready) {
    pollfd fds[2] = {{conn_.fd(), POLLIN, 0}, {input_.wait_fd(), POLLIN, 0}};
    size_t count = fds[1].fd >= 0 ? 2 : 1;
    // Bytes a layer above the socket holds already need no wait.
    bool pending = conn_.data_pending();
    int ready = 0;
    if (ZARNcode rc = t_.wait(fds, count, pending ? 0 : input_.wait_limit_ms(), ready)) return rc;
    socket_ready = pending || fds[0].revents != 0;
    input_ready = input_.worth_reading(count == 2 ? fds[1].revents : 0);
    return t_.tick();
  }

  ZARNcode from_server(bool& closed) {
    size_t got = 0;
    if (ZARNcode rc = conn_.recv_some(t_, buffer_.data(), buffer_.size(), got)) return rc;
    if (got == 0) {
      closed = true;
      return ZARNE_OK;
    }
    if (!started_) t_.mark_starttransfer();
    started_ = true;
    t_.debug(ZARNINFO_DATA_IN, buffer_.data(), got);
    data_.clear();
    reply_.clear();
    session_.receive(std::string_view(buffer_.data(), got), data_, reply_);
    if (!reply_.empty()) {
      t_.debug(ZARNINFO_DATA_OUT, reply_.data(), reply_.size());
      if (ZARNcode rc = conn_.send_all(t_, reply_.data(), reply_.size())) return rc;
    }
    return data_.empty() ? ZARNE_OK : t_.deliver_body(data_.data(), data_.size());
  }

  ZARNcode to_server() {
    size_t got = 0;
    if (ZARNcode rc = input_.read(buffer_.data(), buffer_.size(), got)) return rc;
    if (got == 0) return ZARNE_OK;
    outgoing_.clear();
    escape_data(std::string_view(buffer_.data(), got), outgoing_);
    t_.debug(ZARNINFO_DATA_OUT, outgoing_.data(), outgoing_.size());
    if (ZARNcode rc = conn_.send_all(t_, outgoing_.data(), outgoing_.size())) return rc;
    t_.count_upload(got);
    return ZARNE_OK;
  }

  Transfer& t_;
  net::Connection& conn_;
  Session session_;
  Input input_;
  std::vector<char> buffer_;
  std::string data_, reply_, outgoing_;
  bool started_ = false;
};

ZARNcode perform(const ProtocolHandler& self, Transfer& t) {
  // The options are checked before any connection is made.
  Settings settings;
  std::string error;
  if (ZARNcode rc = parse_settings(t.opts.telnetoptions, settings, error))
    return t.failf(rc, "%s", error.c_str());
  net::Endpoint endpoint;
  if (ZARNcode rc = net::endpoint_for(t, self, endpoint)) return rc;
  net::Lease lease;
  if (ZARNcode rc = net::acquire(t, self, endpoint, lease)) return rc;
  Client client(t, lease.conn(), std::move(settings));
  ZARNcode rc = client.run();
  net::release(t, lease, false);
  return rc;
}

}  // namespace

}  // namespace telnet

const ProtocolHandler telnet_handler = {"telnet", ZARNPROTO_TELNET, 23, 0, telnet::perform,
                                        nullptr};

}  // namespace zarn
