/* The TLS baseline for the benchmark: fetches paths from one server over one
 * TLS connection, as plainly as OpenSSL allows, and discards the bodies.
 *
 *   raw_tls_reader h1|h2 PORT PATH...
 *
 * h1 sends one HTTP/1.1 request after the other (Content-Length framing
 * only, which is what nginx sends for static files); h2 uses nghttp2 with
 * the same large windows as zarn. No certificate checks: this measures the
 * cost of the transfer, not of a policy. Exit status 0 only when every
 * response was 200 and complete. */
#define _GNU_SOURCE  /* strcasestr */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

/* Opens one TLS connection to loopback, with ALPN offering just the protocol chosen on the command
   line, and fetches the paths over it strictly one at a time. In h1 mode each path is a blocking
   write followed by reads until the announced length is used up. In h2 mode one nghttp2 session
   serves every path: the fetch loop moves bytes between TLS and the session, and the callbacks
   record the outcome in a struct that the loop polls. Both modes read into the same static buffer,
   so nothing in it survives the next read. The first failure ends the run. */
#define BUFFER_SIZE (1 << 20)

static char buffer[BUFFER_SIZE];

/* Returns a connected session, or NULL when the socket, the connect or the handshake fails. alpn
   is in wire format, each name preceded by its length byte, and alpn_len counts those bytes too. */
static SSL *open_tls(int port, const char *alpn, unsigned alpn_len) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) return NULL;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set_alpn_protos(ssl, (const unsigned char *)alpn, alpn_len);
  if (SSL_connect(ssl) != 1) return NULL;
  return ssl;
}

/* ---- HTTP/1.1 ---------------------------------------------------------- */

static int fetch_h1(SSL *ssl, const char *path) {
  /* Returns 0 only when exactly the announced number of body bytes arrived, which leaves the
     connection at the start of the next response. */
  char request[1024];
  int n = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n", path);
  if (SSL_write(ssl, request, n) != n) return -1;
  size_t have = 0;
  char *end = NULL;
  while (!end) {
    /* One byte stays free for the NUL that strstr needs. A head that fills the buffer makes the
       requested size 0, so the read yields nothing and the fetch fails. */
    int got = SSL_read(ssl, buffer + have, (int)(BUFFER_SIZE - have - 1));
    if (got <= 0) return -1;
    have += (size_t)got;
    buffer[have] = '\0';
    end = strstr(buffer, "\r\n\r\n");
  }
  if (strncmp(buffer, "HTTP/1.1 200", 12) != 0) return -1;
  const char *length_field = strcasestr(buffer, "\r\ncontent-length:");
  /* A match beyond the blank line is body text, not a header. */
  if (!length_field || length_field > end) return -1;
  /* 17 is the length of the search text, CR LF included. Body bytes that came with the head are
     then deducted: with a length of 5000, have at 1000 and a head of 200 bytes, 800 are already
     here and left becomes 4200. */
  long long left = atoll(length_field + 17);
  left -= (long long)(have - (size_t)(end + 4 - buffer));
  while (left > 0) {
    /* Capped at left so that the read cannot run past this response. */
    int got = SSL_read(ssl, buffer, left < BUFFER_SIZE ? (int)left : BUFFER_SIZE);
    if (got <= 0) return -1;
    left -= got;
  }
  return left == 0 ? 0 : -1;
}

/* ---- HTTP/2 ------------------------------------------------------------ */

struct h2_state {
  SSL *ssl;
  /* Id of the request in flight; -1 before the first one. */
  int32_t stream;
  /* 0 while the stream is open, 1 after a clean close, -1 after a close with an error code. */
  int done;
  int status_ok;
};

static ssize_t h2_send(nghttp2_session *s, const uint8_t *data, size_t length, int flags,
                       void *user) {
  (void)s;
  (void)flags;
  struct h2_state *st = user;
  int n = SSL_write(st->ssl, data, (int)length);
  /* A short count is allowed, as nghttp2 offers the rest again; a failure makes
     nghttp2_session_send return an error, which ends the fetch. */
  return n > 0 ? n : NGHTTP2_ERR_CALLBACK_FAILURE;
}

static int h2_header(nghttp2_session *s, const nghttp2_frame *frame, const uint8_t *name,
                     size_t namelen, const uint8_t *value, size_t valuelen, uint8_t flags,
                     void *user) {
  (void)s;
  (void)frame;
  (void)flags;
  struct h2_state *st = user;
  /* Only ever sets the flag, so the fetch loop must clear it before each request. The stream id
     needs no check with one request open at a time. */
  if (namelen == 7 && memcmp(name, ":status", 7) == 0 && valuelen == 3 &&
      memcmp(value, "200", 3) == 0)
    st->status_ok = 1;
  return 0;
}

static int h2_data(nghttp2_session *s, uint8_t flags, int32_t id, const uint8_t *data,
                   size_t len, void *user) {
  (void)s; (void)flags; (void)id; (void)data; (void)len; (void)user;
  return 0;
}

static int h2_close(nghttp2_session *s, int32_t id, uint32_t code, void *user) {
  (void)s;
  struct h2_state *st = user;
  /* Closes of other streams are ignored. */
  if (id == st->stream) st->done = code == NGHTTP2_NO_ERROR ? 1 : -1;
  return 0;
}

static int fetch_all_h2(SSL *ssl, char **paths, int count) {
  struct h2_state st = {ssl, -1, 0, 0};
  nghttp2_session_callbacks *cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_send_callback(cb, h2_send);
  nghttp2_session_callbacks_set_on_header_callback(cb, h2_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, h2_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, h2_close);
  nghttp2_session *session;
  nghttp2_session_client_new(&session, cb, &st);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
  /* Stream id 0 means the whole connection. The setting above covers single streams only, and the
     connection's small default window would still hold the server back. */
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 64 << 20);
  for (int i = 0; i < count; ++i) {
    const char *path = paths[i];
    nghttp2_nv nva[] = {
        {(uint8_t *)":method", (uint8_t *)"GET", 7, 3, 0},
        {(uint8_t *)":scheme", (uint8_t *)"https", 7, 5, 0},
        {(uint8_t *)":authority", (uint8_t *)"localhost", 10, 9, 0},
        {(uint8_t *)":path", (uint8_t *)path, 5, strlen(path), 0},
    };
    /* The NULL data provider makes this a request without a body. Submitting only queues it; the
       send in the loop below writes it out. */
    st.stream = nghttp2_submit_request(session, NULL, nva, 4, NULL, NULL);
    st.done = 0;
    st.status_ok = 0;
    while (!st.done) {
      /* Sending comes before each blocking read: the first pass carries the request, later ones
         the acknowledgements and window updates that received frames have queued. Without them the
         server could stop sending and the read would wait forever. */
      if (nghttp2_session_send(session) != 0) return -1;
      int got = SSL_read(ssl, buffer, BUFFER_SIZE);
      if (got <= 0) return -1;
      if (nghttp2_session_mem_recv(session, (uint8_t *)buffer, (size_t)got) < 0) return -1;
    }
    if (st.done < 0 || !st.status_ok) return -1;
  }
  nghttp2_session_del(session);
  nghttp2_session_callbacks_del(cb);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s h1|h2 PORT PATH...\n", argv[0]);
    return 2;
  }
  int h2 = strcmp(argv[1], "h2") == 0;
  /* The counts include the length byte: 1 + 2 for h2, 1 + 8 for http/1.1. */
  SSL *ssl = h2 ? open_tls(atoi(argv[2]), "\x02h2", 3) : open_tls(atoi(argv[2]), "\x08http/1.1", 9);
  if (!ssl) {
    fprintf(stderr, "TLS connection failed\n");
    return 1;
  }
  if (h2) return fetch_all_h2(ssl, argv + 3, argc - 3) == 0 ? 0 : 1;
  for (int i = 3; i < argc; ++i)
    if (fetch_h1(ssl, argv[i]) != 0) {
      fprintf(stderr, "fetching %s failed\n", argv[i]);
      return 1;
    }
  return 0;
}
