/*
 * Moves bytes over a non-blocking socket and turns each call's outcome into an IoResult, retrying
 * at once when a signal interrupts it.
 */
#include "net/socket_filter.h"

#include <sys/socket.h>

#include <cerrno>

namespace zarn::net {

IoResult SocketFilter::send(Transfer&, const char* data, size_t length) {
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE here instead of raising SIGPIPE in the
    // process.
    ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
    if (n > 0) return {IoStatus::ok, static_cast<size_t>(n)};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {IoStatus::want_write, 0};
    // A zero return sets no errno, so EPIPE stands in.
    errno_ = n < 0 ? errno : EPIPE;
    return {IoStatus::error, 0};
  }
}

IoResult SocketFilter::recv(Transfer&, char* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, capacity, 0);
    if (n > 0) return {IoStatus::ok, static_cast<size_t>(n)};
    if (n == 0) return {IoStatus::closed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::want_read, 0};
    errno_ = errno;
    return {IoStatus::error, 0};
  }
}

}  // namespace zarn::net
