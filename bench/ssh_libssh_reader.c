// The same transfers on libssh 0.10 (Debian's libssh-dev), the other SSH
// library Debian 12 ships, for bench/ssh_bench.py --libssh to set against
// libssh2 and zarn: blocking calls, nothing else. It skips host-key checks:
// it only ever talks to the benchmark's own server on loopback.
//
// usage: ssh_libssh_reader MODE port user keyfile remote-path cipher mac [size]
//   MODE sftp-get: SFTP download, kInFlight reads of kReadBytes kept going
//   MODE scp-get:  the server's "scp -f" on an exec channel
//   MODE sftp-put: SFTP upload of `size` zero bytes to remote-path
// Prints bytes and seconds of the transfer (login excluded) on stdout.
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// The best of the settings tried on a quiet machine (64 to 512 in flight,
// 32 to 128 KiB each); with every setting the rate varied much from run
// to run.
enum { kInFlight = 256, kReadBytes = 32768, kWriteBytes = 16384, kBufferBytes = 1 << 20 };

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int fail(ssh_session s, const char* what) {
  fprintf(stderr, "%s: %s\n", what, ssh_get_error(s));
  return -1;
}

static long long sftp_get(ssh_session s, const char* path, char* buffer) {
  sftp_session sftp = sftp_new(s);
  if (!sftp || sftp_init(sftp)) return fail(s, "sftp");
  sftp_file file = sftp_open(sftp, path, O_RDONLY, 0);
  if (!file) return fail(s, "open");
  uint32_t ids[kInFlight];
  for (int i = 0; i < kInFlight; i++) ids[i] = sftp_async_read_begin(file, kReadBytes);
  long long total = 0;
  int pending = kInFlight, next = 0, ended = 0;
  while (pending > 0) {
    int n = sftp_async_read(file, buffer, kReadBytes, ids[next]);
    pending--;
    if (n < 0) return fail(s, "read");
    if (n == 0) ended = 1;
    total += n;
    if (!ended) {
      ids[next] = sftp_async_read_begin(file, kReadBytes);
      pending++;
    }
    next = (next + 1) % kInFlight;
  }
  sftp_close(file);
  sftp_free(sftp);
  return total;
}

// sftp_write in 0.10 waits for each write's answer before it returns.
static long long sftp_put(ssh_session s, const char* path, long long size, char* buffer) {
  sftp_session sftp = sftp_new(s);
  if (!sftp || sftp_init(sftp)) return fail(s, "sftp");
  sftp_file file = sftp_open(sftp, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) return fail(s, "open");
  memset(buffer, 0, kWriteBytes);
  long long total = 0;
  while (total < size) {
    ssize_t n = sftp_write(file, buffer, kWriteBytes);
    if (n <= 0) return fail(s, "write");
    total += n;
  }
  sftp_close(file);
  sftp_free(sftp);
  return total;
}

static long long scp_get(ssh_session s, const char* path, char* buffer) {
  ssh_channel channel = ssh_channel_new(s);
  char command[4096];
  snprintf(command, sizeof command, "scp -f '%s'", path);
  if (!channel || ssh_channel_open_session(channel) || ssh_channel_request_exec(channel, command))
    return fail(s, "exec");
  ssh_channel_write(channel, "", 1);
  char line[512];
  size_t used = 0;
  while (used + 1 < sizeof line) {
    if (ssh_channel_read(channel, line + used, 1, 0) != 1) return fail(s, "control line");
    if (line[used++] == '\n') break;
  }
  line[used] = '\0';
  const char* blank = strchr(line, ' ');
  if (line[0] != 'C' || !blank) return fail(s, "not a file");
  long long size = strtoll(blank + 1, NULL, 10), total = 0;
  ssh_channel_write(channel, "", 1);
  while (total < size) {
    int n = ssh_channel_read(channel, buffer, kBufferBytes, 0);
    if (n <= 0) return fail(s, "read");
    total += n;
  }
  ssh_channel_close(channel);
  ssh_channel_free(channel);
  return total < size ? -1 : size;
}

int main(int argc, char** argv) {
  if (argc < 8) {
    fprintf(stderr, "usage: %s sftp-get|scp-get|sftp-put port user key path cipher mac [size]\n",
            argv[0]);
    return 2;
  }
  const char *mode = argv[1], *user = argv[3], *key_file = argv[4], *path = argv[5];
  int port = atoi(argv[2]), quiet = SSH_LOG_NOLOG;
  long long size = argc > 8 ? atoll(argv[8]) : 0;
  ssh_session s = ssh_new();
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, user);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, argv[6]);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, argv[6]);
  ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, argv[7]);
  ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, argv[7]);
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
  if (ssh_connect(s)) { fail(s, "connect"); return 1; }
  ssh_key key;
  if (ssh_pki_import_privkey_file(key_file, NULL, NULL, NULL, &key)) {
    fail(s, "key");
    return 1;
  }
  if (ssh_userauth_publickey(s, NULL, key) != SSH_AUTH_SUCCESS) { fail(s, "login"); return 1; }
  char* buffer = malloc(kBufferBytes);
  double started = now();
  long long total = !strcmp(mode, "sftp-get")  ? sftp_get(s, path, buffer)
                    : !strcmp(mode, "scp-get") ? scp_get(s, path, buffer)
                    : !strcmp(mode, "sftp-put") ? sftp_put(s, path, size, buffer)
                                                : -1;
  double seconds = now() - started;
  if (total < 0) return 1;
  printf("%lld %.3f\n", total, seconds);
  ssh_key_free(key);
  free(buffer);
  ssh_disconnect(s);
  ssh_free(s);
  return 0;
}
