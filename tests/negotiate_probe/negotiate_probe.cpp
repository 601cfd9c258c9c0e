// Runs the Negotiate handshake against a live HTTP server over a plain
// socket, one connection per request, and prints the final body.
//
//   negotiate_probe PORT PATH [--host NAME] [--delegation N] [--final-token TOKEN]
//
// Progress goes to standard error ("flags N", "status N", "complete yes|no",
// "user PRINCIPAL"); the exit status is 0 once a 200 arrives, otherwise the
// library's error code or 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "auth/negotiate.h"

namespace {

struct Options {
  int port = 0;
  std::string path;
  std::string host = "localhost";
  long delegation = ZARNGSSAPI_DELEGATION_NONE;
  // Unset and empty differ here: passing an empty string on the command line still replaces the
  // server's token in the last step.
  std::optional<std::string> final_token;
};

struct Response {
  int status = 0;
  std::string negotiate_token;  // what followed "Negotiate", if offered
  bool offers_negotiate = false;
  std::string remote_user;      // the principal the server says it authenticated
  std::string body;
};

// Owns one descriptor and closes it on scope exit. Copying is deleted because two owners would
// close the same number twice. A negative descriptor may be held and is never closed, so a failed
// socket() can be wrapped first and tested afterwards.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Compares without regard to case, as header names and scheme names require. A text equal to the
// prefix also matches. The casts to unsigned char matter because tolower is undefined for negative
// char values.
bool ieq_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Sends one request and reads the reply to the end of the connection.
bool exchange(const Options& options, const std::string& authorization, std::string& raw) {
  Socket sock(socket(AF_INET, SOCK_STREAM, 0));
  if (sock.fd() < 0) return false;
  // Ten seconds bounds each send or recv call, not the whole exchange. A recv that times out
  // returns a negative count, which ends the exchange as a failure.
  timeval timeout{10, 0};
  setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return false;
  // Connection: close is what ends the read loop below. If the server kept the connection open,
  // recv would wait for its timeout and a complete reply would be reported as failed.
  std::string request = "GET " + options.path + " HTTP/1.1\r\nHost: " + options.host + ":" +
                        std::to_string(options.port) + "\r\nConnection: close\r\n";
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  request += "\r\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // kills the process. A partial send counts as failure too.
  if (send(sock.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  raw.clear();
  char buffer[16384];
  for (;;) {
    ssize_t n = recv(sock.fd(), buffer, sizeof buffer, 0);
    if (n < 0) return false;
    if (n == 0) return true;
    raw.append(buffer, static_cast<size_t>(n));
  }
}

bool parse(const std::string& raw, Response& out) {
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return false;
  out.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  out.body = raw.substr(head_end + 4);
  // Skips the status line. With no headers the loop never runs: for "HTTP/1.1 200 OK" and a blank
  // line, head_end is 15 and line_start is 17.
  size_t line_start = raw.find("\r\n") + 2;
  while (line_start < head_end) {
    // Cannot miss: the last header line ends exactly at head_end, where a line break is known to
    // be.
    size_t line_end = raw.find("\r\n", line_start);
    std::string_view line(raw.data() + line_start, line_end - line_start);
    line_start = line_end + 2;
    if (ieq_prefix(line, "X-Remote-User:")) {
      std::string_view value = line.substr(14);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      out.remote_user.assign(value);
      continue;
    }
    if (!ieq_prefix(line, "WWW-Authenticate:")) continue;
    line.remove_prefix(17);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!ieq_prefix(line, "Negotiate")) continue;
    std::string_view rest = line.substr(9);
    // Turns away longer scheme names that merely begin with these nine letters. A bare "Negotiate"
    // passes and leaves an empty token.
    if (!rest.empty() && rest.front() != ' ') continue;
    out.offers_negotiate = true;
    // The space after the scheme stays in the token, so "Negotiate abc" stores " abc". If several
    // headers match, the last one wins.
    out.negotiate_token.assign(rest);
  }
  return true;
}

bool parse_args(int argc, char** argv, Options& options) {
  if (argc < 3) return false;
  options.port = std::atoi(argv[1]);
  options.path = argv[2];
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--host") options.host = argv[i + 1];
    else if (flag == "--delegation") options.delegation = std::atol(argv[i + 1]);
    else if (flag == "--final-token") options.final_token = argv[i + 1];
    else return false;
  }
  // atoi gives 0 for text that is not a number, so this test rejects such a port as well.
  return options.port > 0 && !options.path.empty();
}

int fail(const std::string& message, int code = 1) {
  std::fprintf(stderr, "probe: %s\n", message.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_args(argc, argv, options))
    return fail("usage: negotiate_probe PORT PATH [--host NAME] [--delegation N] "
                "[--final-token TOKEN]");

  // One context serves all rounds, because each step continues the handshake begun by the one
  // before, even though every request uses a new connection.
  zarn::auth::NegotiateContext context(options.host, options.delegation);
  std::fprintf(stderr, "flags %u\n", context.request_flags());
  // Empty at first, so exchange leaves the header out and the server gets the chance to answer 401
  // with its offer.
  std::string authorization;
  for (int round = 0; round < 4; ++round) {
    std::string raw;
    Response response;
    if (!exchange(options, authorization, raw) || !parse(raw, response))
      return fail("no usable HTTP response");
    std::fprintf(stderr, "status %d\n", response.status);
    if (response.status == 200) {
      std::string token = options.final_token.value_or(response.negotiate_token);
      // With neither an offer nor a replacement token, no step is taken and "complete" reports the
      // state left by the earlier rounds.
      if (response.offers_negotiate || options.final_token) {
        std::string ignored, error;
        ZARNcode rc = context.step(token, ignored, error);
        if (rc != ZARNE_OK) return fail(error, rc);
      }
      std::fprintf(stderr, "complete %s\n", context.complete() ? "yes" : "no");
      std::fprintf(stderr, "user %s\n", response.remote_user.c_str());
      std::fwrite(response.body.data(), 1, response.body.size(), stdout);
      return 0;
    }
    if (response.status != 401 || !response.offers_negotiate)
      return fail("unexpected status " + std::to_string(response.status));
    std::string error;
    // Takes the server's token and writes the header value that the next round sends. On the first
    // 401 the token is usually empty.
    ZARNcode rc = context.step(response.negotiate_token, authorization, error);
    if (rc != ZARNE_OK) return fail(error, rc);
    // Going on with an empty value would only repeat the unauthenticated first request.
    if (authorization.empty()) return fail("nothing to send after a 401");
  }
  return fail("no 200 after four rounds");
}
