/* ZARNOPT_CONNECT_ONLY: the perform sets the connection up and delivers
   nothing; the program then speaks HTTP itself with zarn_easy_send and
   zarn_easy_recv, waiting on ZARNINFO_ACTIVESOCKET when they say
   ZARNE_AGAIN. Works over TLS as well.
   Arguments: a URL, a CA file for https ("-" for none), the path to
   request, a text the response must contain, and optionally an HTTP proxy
   (the connection is then a tunnel through it). */
#define _POSIX_C_SOURCE 200809L
#include <zarn/zarn.h>

#include <poll.h>
#include <stdio.h>
#include <string.h>

#include "check.h"

static size_t no_body(char *data, size_t size, size_t count, void *userdata) {
  (void)data;
  ++*(int *)userdata;
  return size * count;
}

static int wait_socket(ZARN *h, short events) {
  zarn_socket_t fd = ZARN_SOCKET_BAD;
  struct pollfd p;
  zarn_easy_getinfo(h, ZARNINFO_ACTIVESOCKET, &fd);
  if (fd == ZARN_SOCKET_BAD) return 0;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  return poll(&p, 1, 10000) == 1;
}

static void send_all(ZARN *h, const char *data, size_t length) {
  while (length > 0) {
    size_t n = 0;
    ZARNcode rc = zarn_easy_send(h, data, length, &n);
    if (rc == ZARNE_AGAIN) {
      if (!wait_socket(h, POLLOUT)) break;
      continue;
    }
    CHECK_CODE(ZARNE_OK, rc);
    if (rc != ZARNE_OK) return;
    data += n;
    length -= n;
  }
  CHECK_CODE(0, length);
}

/* Reads until the server closes; TLS may have bytes ready before the socket is. */
static size_t recv_all(ZARN *h, char *buffer, size_t capacity) {
  size_t used = 0;
  for (;;) {
    size_t n = 0;
    ZARNcode rc = zarn_easy_recv(h, buffer + used, capacity - 1 - used, &n);
    if (rc == ZARNE_AGAIN) {
      if (!wait_socket(h, POLLIN)) break;
      continue;
    }
    CHECK_CODE(ZARNE_OK, rc);
    if (rc != ZARNE_OK || n == 0 || used + n == capacity - 1) {
      used += n;
      break;
    }
    used += n;
  }
  buffer[used] = '\0';
  return used;
}

int main(int argc, char **argv) {
  static char response[1 << 20];
  char request[512];
  int body_calls = 0;
  size_t moved = 1;
  zarn_socket_t fd = ZARN_SOCKET_BAD;
  ZARN *h;
  if (argc != 5 && argc != 6) return 2;
  zarn_global_init(ZARN_GLOBAL_DEFAULT);
  h = zarn_easy_init();

  /* Without a connect-only perform there is nothing to send on. */
  CHECK_CODE(ZARNE_UNSUPPORTED_PROTOCOL, zarn_easy_send(h, "x", 1, &moved));
  CHECK_CODE(0, moved);
  zarn_easy_getinfo(h, ZARNINFO_ACTIVESOCKET, &fd);
  CHECK_CODE(ZARN_SOCKET_BAD, fd);

  zarn_easy_setopt(h, ZARNOPT_URL, argv[1]);
  if (strcmp(argv[2], "-") != 0) zarn_easy_setopt(h, ZARNOPT_CAINFO, argv[2]);
  zarn_easy_setopt(h, ZARNOPT_PROXY, argc == 6 ? argv[5] : "");
  zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, no_body);
  zarn_easy_setopt(h, ZARNOPT_WRITEDATA, &body_calls);
  CHECK_CODE(ZARNE_OK, zarn_easy_setopt(h, ZARNOPT_CONNECT_ONLY, 1L));
  CHECK_CODE(ZARNE_OK, zarn_easy_perform(h));
  CHECK_CODE(0, body_calls);
  zarn_easy_getinfo(h, ZARNINFO_ACTIVESOCKET, &fd);
  CHECK(fd != ZARN_SOCKET_BAD);

  snprintf(request, sizeof request,
           "GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", argv[3]);
  send_all(h, request, strlen(request));
  recv_all(h, response, sizeof response);
  CHECK(strncmp(response, "HTTP/1.1 200", 12) == 0);
  CHECK(strstr(response, argv[4]) != NULL);
  if (capi_failures) fprintf(stderr, "response: %.200s\n", response);

  /* The next perform drops the connection. */
  zarn_easy_setopt(h, ZARNOPT_CONNECT_ONLY, 0L);
  zarn_easy_perform(h);
  CHECK_CODE(ZARNE_UNSUPPORTED_PROTOCOL, zarn_easy_recv(h, response, 10, &moved));
  zarn_easy_cleanup(h);
  zarn_global_cleanup();
  return capi_failures;
}
