// Raw bytes from an HTTP/2 server through the HTTP/2 filter: the input is
// what the server sends (its SETTINGS first, then any frames), queued on one
// end of a socket pair before the filter starts; one GET request goes out
// and the response is read back in its HTTP/1.1 form until the stream or
// the connection ends.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/caches.h"
#include "core/info.h"
#include "core/options.h"
#include "core/transfer.h"
#include "fuzz_input.h"
#include "proto/http/http2.h"
#include "net/connection.h"

namespace {

// Everything the peer says is queued at once; the socket's buffer must hold
// it and the client's own frames (acks) so that nothing ever waits.
constexpr int kSocketBuffer = 1 << 20;

bool queue_peer_bytes(int peer, const uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = send(peer, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return shutdown(peer, SHUT_WR) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  for (int fd : fds) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  }
  const int peer = fds[1];
  if (!queue_peer_bytes(peer, data, size)) {
    close(fds[0]);
    close(peer);
    return 0;
  }

  zarn::Options opts;
  char error[ZARN_ERROR_SIZE] = "";
  opts.error_buffer = error;
  opts.timeout_ms = 5000;  // a stuck read would be a finding, not a hang
  zarn::TransferInfo info;
  zarn::Caches caches;
  zarn::PauseState pause;
  zarn::Transfer transfer(nullptr, opts, info, caches, pause, nullptr);
  {
    zarn::net::Connection conn(fds[0], zarn::net::Address{}, "localhost");
    std::unique_ptr<zarn::net::Filter> filter;
    if (zarn::http::make_http2_filter(transfer, filter) == ZARNE_OK &&
        conn.push_filter(transfer, std::move(filter)) == ZARNE_OK) {
      const std::string request = "GET /index.html HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n";
      if (conn.send_all(transfer, request.data(), request.size()) == ZARNE_OK) {
        char buffer[16384];
        for (int reads = 0; reads < 100000; ++reads) {
          size_t got = 0;
          if (conn.recv_some(transfer, buffer, sizeof(buffer), got) != ZARNE_OK || got == 0) break;
        }
      }
    }
  }  // the connection closes our end
  close(peer);
  return 0;
}
