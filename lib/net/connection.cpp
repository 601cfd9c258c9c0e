#include "net/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/transfer.h"
#include "net/socket_filter.h"

namespace zarn::net {

Connection::Connection(int fd, const Address& remote, std::string host)
    : fd_(fd), remote_(remote), remote_ip_(remote.ip()), host_(std::move(host)) {
  local_address(fd_, local_);
  local_ip_ = local_.ip();
  auto socket = std::make_unique<SocketFilter>(fd_);
  socket_ = socket.get();
  filters_.push_back(std::move(socket));
}

Connection::~Connection() {
  // Upper layers say goodbye first (TLS close_notify), then the socket goes.
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) (*it)->shutdown();
  filters_.clear();
  ::close(fd_);
}

ZARNcode Connection::push_filter(Transfer& t, std::unique_ptr<Filter> filter) {
  if (ZARNcode rc = filter->connect(t, *this)) return rc;
  filters_.push_back(std::move(filter));
  return ZARNE_OK;
}

std::unique_ptr<Filter> Connection::pop_filter() {
  if (filters_.size() < 2) return nullptr;
  std::unique_ptr<Filter> layer = std::move(filters_.back());
  filters_.pop_back();
  return layer;
}

Filter* Connection::below(const Filter* layer) {
  for (size_t i = 1; i < filters_.size(); ++i)
    if (filters_[i].get() == layer) return filters_[i - 1].get();
  // A layer still being set up sits above the current top.
  return filters_.back().get();
}

void Connection::set_phase_deadline(const Deadline& deadline, const char* what) {
  phase_deadline_ = deadline;
  phase_name_ = what;
}

bool Connection::raw_socket_usable() const {
  for (size_t i = 1; i < filters_.size(); ++i)
    if (!filters_[i]->passes_through()) return false;
  return true;
}

int Connection::last_errno() const { return socket_->last_errno(); }

ZARNcode Connection::wait_for(Transfer& t, bool readable, bool writable) {
  short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  for (;;) {
    int timeout = -1;
    if (phase_deadline_) {
      if (phase_deadline_->expired())
        return t.failf(ZARNE_OPERATION_TIMEDOUT, "%s timed out after %ld milliseconds",
                       phase_name_, phase_deadline_->elapsed_ms());
      timeout = phase_deadline_->cap(INT32_MAX);
    }
    if (events == 0) {
      // Waiting for another user of the connection to wake us; looking
      // again now and then costs little and survives a missed wake-up.
      timeout = timeout < 0 ? kWakeRecheckMs : std::min(timeout, kWakeRecheckMs);
      int ready = 0;
      return t.wait(nullptr, 0, timeout, ready);
    }
    pollfd p{fd_, events, 0};
    int ready = 0;
    if (ZARNcode rc = t.wait(&p, 1, timeout, ready)) return rc;
    // Errors and hang-ups surface in the next I/O call; after a wake-up
    // (ready 0 before the phase deadline) the caller looks again too.
    if (ready || !phase_deadline_ || !phase_deadline_->expired()) return ZARNE_OK;
  }
}

ZARNcode Connection::wait_as(Transfer& t, IoStatus status) {
  switch (status) {
    case IoStatus::want_read: return wait_for(t, true, false);
    case IoStatus::want_write: return wait_for(t, false, true);
    case IoStatus::want_read_or_write: return wait_for(t, true, true);
    default: return wait_for(t, false, false);
  }
}

ZARNcode Connection::wait_readable(Transfer& t, int ms, bool& ready) {
  ready = data_pending();
  Deadline until = Deadline::after_ms(ms);
  while (!ready && !until.expired()) {
    pollfd p{fd_, POLLIN, 0};
    int n = 0;
    if (ZARNcode rc = t.wait(&p, 1, until.cap(INT32_MAX), n)) return rc;
    ready = n > 0;
  }
  return ZARNE_OK;
}

ZARNcode Connection::io_failure(Transfer& t, ZARNcode code, const char* what) {
  // Only the socket layer leaves the message to us; upper layers wrote theirs.
  if (quiet_ || socket_ != &top() || last_errno() == 0) return code;
  return t.failf(code, "%s failure on the connection to %s (%s) port %d: %s", what,
                 host_.c_str(), remote_ip_.c_str(), remote_.port(),
                 std::strerror(last_errno()));
}

namespace {
// With a rate limit, move at most a twentieth of a second's worth per call
// so the flow stays smooth instead of arriving in bursts.
size_t paced(size_t length, zarn_off_t bytes_per_second) {
  if (bytes_per_second <= 0) return length;
  size_t step = static_cast<size_t>(std::max<zarn_off_t>(1, bytes_per_second / 20));
  return std::min(length, step);
}
}  // namespace

ZARNcode Connection::send_all(Transfer& t, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    if (ZARNcode rc = t.hold_for_rate(true)) return rc;
    IoResult r = top().send(t, data + done, paced(length - done, t.opts.max_send_speed));
    switch (r.status) {
      case IoStatus::ok:
        done += r.bytes;
        awaiting_reply_ = true;
        if (ZARNcode rc = t.tick()) return rc;
        break;
      case IoStatus::want_read:
      case IoStatus::want_write:
      case IoStatus::want_read_or_write:
      case IoStatus::want_wake:
        if (ZARNcode rc = wait_as(t, r.status)) return rc;
        break;
      case IoStatus::closed:
        if (quiet_) return ZARNE_SEND_ERROR;
        return t.failf(ZARNE_SEND_ERROR, "Send failure: %s closed the connection", host_.c_str());
      case IoStatus::error:
        return r.code ? r.code : io_failure(t, ZARNE_SEND_ERROR, "Send");
    }
  }
  return ZARNE_OK;
}

ZARNcode Connection::recv_some(Transfer& t, char* buffer, size_t capacity, size_t& got) {
  got = 0;
  if (ZARNcode rc = t.hold_for_rate(false)) return rc;
  capacity = paced(capacity, t.opts.max_recv_speed);
  // Right after a send over plain TCP the answer cannot be there yet: wait
  // first instead of asking the socket for nothing.
  if (awaiting_reply_ && socket_ == &top()) {
    if (ZARNcode rc = wait_for(t, true, false)) return rc;
  }
  awaiting_reply_ = false;
  for (;;) {
    IoResult r = top().recv(t, buffer, capacity);
    switch (r.status) {
      case IoStatus::ok:
        got = r.bytes;
        t.count_download_wire(got);
        return t.tick();
      case IoStatus::closed:
        return ZARNE_OK;
      case IoStatus::want_read:
      case IoStatus::want_write:
      case IoStatus::want_read_or_write:
      case IoStatus::want_wake:
        if (ZARNcode rc = wait_as(t, r.status)) return rc;
        break;
      case IoStatus::error:
        return r.code ? r.code : io_failure(t, ZARNE_RECV_ERROR, "Receive");
    }
  }
}

bool Connection::looks_dead(Transfer& t) {
  if (top().data_pending()) return !top().idle_input_is_harmless(t);
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  if (n == 0) return false;
  if (n < 0) return true;
  char byte;
  ssize_t peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0) return true;  // the peer closed
  if (peeked < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK);
  // Bytes nobody asked for: fatal for plain HTTP, maybe fine under TLS.
  return &top() == socket_ || !top().idle_input_is_harmless(t);
}

}  // namespace zarn::net
