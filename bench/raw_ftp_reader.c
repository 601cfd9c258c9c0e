/* The least an FTP client can do for one download: log in anonymously,
 * ask for binary mode and a passive port, send RETR and read the data
 * connection into one large buffer that is thrown away. The limit the
 * FTP benchmark measures zarn against.
 *
 *   raw_ftp_reader HOST PORT PATH     prints the byte count received
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int dial(const char* host, int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return -1;
  return fd;
}

/* Reads one reply (single-line replies are all this needs) and returns its code. */
static int reply(int fd, char* line, size_t cap) {
  size_t n = 0;
  for (;;) {
    char c;
    if (read(fd, &c, 1) != 1) return -1;
    if (n + 1 < cap) line[n++] = c;
    if (c == '\n') {
      line[n] = 0;
      if (n >= 4 && line[3] == '-') { n = 0; continue; }
      return atoi(line);
    }
  }
}

static int command(int fd, const char* text, char* line, size_t cap) {
  char out[1024];
  int len = snprintf(out, sizeof out, "%s\r\n", text);
  if (write(fd, out, (size_t)len) != len) return -1;
  return reply(fd, line, cap);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s HOST PORT PATH\n", argv[0]);
    return 2;
  }
  char line[1024], text[1024];
  int ctl = dial(argv[1], atoi(argv[2]));
  if (ctl < 0 || reply(ctl, line, sizeof line) != 220) return 1;
  if (command(ctl, "USER anonymous", line, sizeof line) / 100 == 3 &&
      command(ctl, "PASS raw@", line, sizeof line) != 230)
    return 1;
  if (command(ctl, "TYPE I", line, sizeof line) != 200) return 1;
  if (command(ctl, "EPSV", line, sizeof line) != 229) return 1;
  char* open = strstr(line, "(|||");
  if (!open) return 1;
  int data = dial(argv[1], atoi(open + 4));
  if (data < 0) return 1;
  snprintf(text, sizeof text, "RETR %s", argv[3]);
  if (command(ctl, text, line, sizeof line) / 100 != 1) return 1;
  size_t size = 1 << 20;
  char* buffer = malloc(size);
  long long total = 0;
  for (;;) {
    ssize_t got = read(data, buffer, size);
    if (got <= 0) break;
    total += got;
  }
  close(data);
  if (reply(ctl, line, sizeof line) != 226) return 1;
  printf("%lld\n", total);
  free(buffer);
  return 0;
}
