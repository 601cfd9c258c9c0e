// Reads one file over SFTP with libssh2 into /dev/null and prints bytes and seconds.
// The least an SFTP client on libssh2 can do (blocking calls, one read
// buffer whose size sets how many requests libssh2 keeps in flight), for
// bench/ssh_bench.py to set against zarn. It skips host-key checks: it
// only ever talks to the benchmark's own server on loopback.
// usage: sftp_library_reader port user keyfile remote-path bufsize [cipher]
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void) { struct timespec ts; clock_gettime(CLOCK_MONOTONIC, &ts); return ts.tv_sec + ts.tv_nsec / 1e9; }

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  int port = atoi(argv[1]); size_t bufsize = strtoul(argv[5], 0, 10);
  const char* cipher = argc > 6 ? argv[6] : NULL;
  libssh2_init(0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons(port)};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&sa, sizeof sa)) { perror("connect"); return 1; }
  int one = 1; setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  LIBSSH2_SESSION* s = libssh2_session_init();
  if (cipher) { libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_CS, cipher); libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_SC, cipher); }
  if (libssh2_session_handshake(s, fd)) { fprintf(stderr, "handshake failed\n"); return 1; }
  fprintf(stderr, "kex %s hostkey %s cipher %s\n", libssh2_session_methods(s, LIBSSH2_METHOD_KEX),
          libssh2_session_methods(s, LIBSSH2_METHOD_HOSTKEY), libssh2_session_methods(s, LIBSSH2_METHOD_CRYPT_SC));
  if (libssh2_userauth_publickey_fromfile(s, argv[2], NULL, argv[3], NULL)) {
    char* m; libssh2_session_last_error(s, &m, 0, 0); fprintf(stderr, "auth: %s\n", m); return 1; }
  LIBSSH2_SFTP* sftp = libssh2_sftp_init(s);
  LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open(sftp, argv[4], LIBSSH2_FXF_READ, 0);
  if (!h) { fprintf(stderr, "open failed\n"); return 1; }
  char* buf = malloc(bufsize); long long total = 0; double t0 = now();
  for (;;) { ssize_t n = libssh2_sftp_read(h, buf, bufsize); if (n < 0) { fprintf(stderr, "read %zd\n", n); return 1; } if (!n) break; total += n; }
  double t = now() - t0;
  printf("libssh2 buf=%zu bytes=%lld seconds=%.3f MiB/s=%.1f\n", bufsize, total, t, total / t / 1048576);
  libssh2_sftp_close(h); libssh2_sftp_shutdown(sftp); libssh2_session_disconnect(s, "bye"); libssh2_session_free(s);
  return 0;
}
