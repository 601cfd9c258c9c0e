/* The loopback ceiling for the benchmark: the least a client can do. It sends
   one GET per path over a kept-alive connection to 127.0.0.1:PORT, reads each
   response into a large buffer and throws it away. Only what nginx sends for
   static files is handled: Content-Length bodies, or a body up to close.

   usage: raw_reader PORT PATH...
   Prints the number of body bytes received to stdout. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

enum { BUFFER_BYTES = 4 * 1024 * 1024 };

static char buffer[BUFFER_BYTES];
static size_t buffered; /* bytes in buffer not yet used */

static int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

static int send_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return -1;
    data += sent;
    length -= (size_t)sent;
  }
  return 0;
}

/* Reads more bytes after the buffered ones; 0 at end of stream, -1 on error. */
static ssize_t fill(int fd) {
  for (;;) {
    ssize_t got = recv(fd, buffer + buffered, BUFFER_BYTES - buffered, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) buffered += (size_t)got;
    return got;
  }
}

/* Finds the end of the response head; returns its length or 0. */
static size_t head_length(void) {
  for (size_t i = 3; i < buffered; ++i) {
    if (buffer[i] == '\n' && buffer[i - 1] == '\r' && buffer[i - 2] == '\n' &&
        buffer[i - 3] == '\r')
      return i + 1;
  }
  return 0;
}

/* Content-Length from the head, or -1 when absent. */
static long long content_length(const char *head, size_t length) {
  static const char name[] = "\r\ncontent-length:";
  size_t name_length = sizeof name - 1;
  for (size_t i = 0; i + name_length < length; ++i) {
    if (strncasecmp(head + i, name, name_length) == 0)
      return strtoll(head + i + name_length, NULL, 10);
  }
  return -1;
}

static int wants_close(const char *head, size_t length) {
  static const char name[] = "\r\nconnection: close";
  size_t name_length = sizeof name - 1;
  for (size_t i = 0; i + name_length <= length; ++i) {
    if (strncasecmp(head + i, name, name_length) == 0) return 1;
  }
  return 0;
}

/* Reads one response; adds its body size to *total. Returns 1 when the
   connection can carry the next request, 0 when it closed, -1 on error. */
static int read_response(int fd, unsigned long long *total) {
  size_t head = 0;
  while ((head = head_length()) == 0) {
    if (buffered == BUFFER_BYTES || fill(fd) <= 0) return -1;
  }
  long long body = content_length(buffer, head);
  int keep = body >= 0 && !wants_close(buffer, head);
  memmove(buffer, buffer + head, buffered - head);
  buffered -= head;

  if (body < 0) {
    /* No length: the body runs to the end of the connection. */
    for (;;) {
      *total += buffered;
      buffered = 0;
      ssize_t got = fill(fd);
      if (got == 0) return 0;
      if (got < 0) return -1;
    }
  }
  unsigned long long left = (unsigned long long)body;
  while (left > 0) {
    if (buffered == 0 && fill(fd) <= 0) return -1;
    size_t take = buffered < left ? buffered : (size_t)left;
    left -= take;
    *total += take;
    memmove(buffer, buffer + take, buffered - take);
    buffered -= take;
  }
  return keep;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT PATH...\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]);
  unsigned long long total = 0;
  int fd = -1;
  for (int i = 2; i < argc; ++i) {
    if (fd < 0 && (fd = connect_loopback(port)) < 0) {
      fprintf(stderr, "raw_reader: cannot connect to 127.0.0.1:%d: %s\n", port, strerror(errno));
      return 1;
    }
    char request[4096];
    int length = snprintf(request, sizeof request,
                          "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: */*\r\n\r\n", argv[i],
                          port);
    if (length < 0 || (size_t)length >= sizeof request || send_all(fd, request, (size_t)length)) {
      fprintf(stderr, "raw_reader: cannot send the request for %s\n", argv[i]);
      return 1;
    }
    int state = read_response(fd, &total);
    if (state < 0) {
      fprintf(stderr, "raw_reader: broken response for %s\n", argv[i]);
      return 1;
    }
    if (state == 0) {
      close(fd);
      fd = -1;
      buffered = 0;
    }
  }
  if (fd >= 0) close(fd);
  printf("%llu\n", total);
  return 0;
}
