// The per-transfer context: delivery to the callbacks, upload reads,
// deadlines, limits and progress.
#include "core/transfer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/progress.h"
#include "util/unique_fd.h"

namespace zarn {

namespace {

constexpr size_t kDefaultBufferSize = 16 * 1024;
constexpr size_t kMinBufferSize = 256;
constexpr size_t kMaxBufferSize = 512 * 1024;

size_t fwrite_default(char* buffer, size_t size, size_t count, void* stream) {
  FILE* out = stream ? static_cast<FILE*>(stream) : stdout;
  return fwrite(buffer, size, count, out);
}

size_t fread_default(char* buffer, size_t size, size_t count, void* stream) {
  FILE* in = stream ? static_cast<FILE*>(stream) : stdin;
  return fread(buffer, size, count, in);
}

// Measures on a copy of the argument list, because vsnprintf uses up the list it is given and the
// second pass needs it intact. An empty result and a formatting error both give an empty string.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return {};
  std::string text(static_cast<size_t>(needed), '\0');
  // The extra byte lets vsnprintf put its terminator where the string already keeps its own;
  // without it the last character would be cut.
  vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

long elapsed_ms(Clock::time_point since, Clock::time_point now) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// Writes `data` to the stream with `prefix` before every line.
void print_prefixed(FILE* out, const char* prefix, const char* data, size_t length) {
  size_t start = 0;
  while (start < length) {
    const void* nl = memchr(data + start, '\n', length - start);
    // The newline belongs to the line it ends, so the next round starts just after it. A last line
    // without one is written as it is and closed below.
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1 : length;
    fputs(prefix, out);
    fwrite(data + start, 1, end - start, out);
    start = end;
  }
  if (length && data[length - 1] != '\n') fputc('\n', out);
}

}  // namespace

Transfer::Transfer(ZARN* h, const Options& options, TransferInfo& transfer_info,
                   Caches& handle_caches, PauseState& pause_state, ProgressMeter* meter,
                   Waiter* waiter)
    : handle(h),
      opts(options),
      info(transfer_info),
      caches(handle_caches),
      pause(pause_state),
      started(Clock::now()),
      meter_(meter),
      waiter_(waiter ? waiter : &own_waiter_),
      connection_caches_(&handle_caches) {
  last_tick_ = started;
  // The first low-speed window opens with the transfer itself, so time spent before the first byte
  // counts against the limit too.
  low_speed_since_ = started;
}

// A CacheAccess can be neither copied nor moved. Returning one builds it directly in the caller's
// object, so a share's lock is taken once and released when that object dies.
CacheAccess Transfer::shared_caches(ShareKind kind) {
  if (opts.share && opts.share->shares(kind)) return CacheAccess(*opts.share, kind, handle);
  bool with_connections = kind == ShareKind::connections || kind == ShareKind::tls_sessions;
  return CacheAccess(with_connections ? *connection_caches_ : caches);
}

double Transfer::since_start() const {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

void Transfer::mark_namelookup() { info.namelookup_time = since_start(); }
void Transfer::mark_connect() { info.connect_time = since_start(); }
void Transfer::mark_appconnect() { info.appconnect_time = since_start(); }
void Transfer::mark_pretransfer() { info.pretransfer_time = since_start(); }
void Transfer::mark_starttransfer() { info.starttransfer_time = since_start(); }

// --------------------------------------------------------------- delivery

ZARNcode Transfer::wait(pollfd* fds, size_t count, int timeout_ms, int& ready) {
  ready = 0;
  Deadline until = Deadline::after_ms(timeout_ms);
  for (;;) {
    // A long wait is cut into slices so that tick() gets its turn: 2500 ms with no nearer limit
    // becomes about 1000, 1000 and 500. Ready descriptors end the wait before tick() runs.
    int slice = until.cap(wait_slice_ms());
    bool woken = false;
    int n = waiter_->wait(fds, count, std::max(slice, 0), woken);
    if (n > 0) {
      ready = n;
      return ZARNE_OK;
    }
    // ECANCELED is how the waiter reports that the transfer was removed. EINTR is no failure: it
    // falls through to tick() and the wait goes on.
    if (n < 0 && errno == ECANCELED)
      return failf(ZARNE_ABORTED_BY_CALLBACK, "The transfer was removed from its multi handle");
    if (n < 0 && errno != EINTR)
      return failf(ZARNE_RECV_ERROR, "Waiting for the network failed: %s", std::strerror(errno));
    if (ZARNcode rc = tick()) return rc;
    // A wake-up returns with `ready` still 0, so the caller must check its own condition again,
    // for example a pause flag, and not take this for a time-out.
    if (woken || until.expired()) return ZARNE_OK;
  }
}

ZARNcode Transfer::run_blocking(const std::function<void()>& work,
                                const std::function<void()>& interrupt) {
  if (!waiter_->shares_its_thread()) {
    work();
    return ZARNE_OK;
  }
  // The eventfd turns the end of `work` into a readable descriptor, which wait() can treat like a
  // socket.
  UniqueFd done(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  std::thread worker;
  try {
    if (done) {
      worker = std::thread([&work, &done] {
        work();
        uint64_t one = 1;
        ssize_t written = ::write(done.get(), &one, sizeof one);
        (void)written;  // an eventfd write of 1 cannot fail short of overflow
      });
    }
  } catch (const std::system_error&) {
  }
  // This covers both a missing eventfd and a thread that could not be started, since in either
  // case `worker` was never given a running thread.
  if (!worker.joinable()) {
    work();  // no thread to spare: the other transfers wait this once
    return ZARNE_OK;
  }
  ZARNcode rc = ZARNE_OK;
  for (;;) {
    pollfd p{done.get(), POLLIN, 0};
    int ready = 0;
    rc = wait(&p, 1, -1, ready);
    // An OK result with nothing ready was only a wake-up, so the loop waits again until `work`
    // reports its end or the transfer fails.
    if (rc || ready) break;
  }
  if (rc && interrupt) interrupt();
  // The thread holds references to `work` and `done`, so it must end before this function returns,
  // on failure too. Without an `interrupt`, a failed transfer therefore returns only once `work`
  // finishes by itself.
  worker.join();
  return rc;
}

ZARNcode Transfer::wait_unpaused(const std::atomic<bool>& paused) {
  while (paused) {
    if (ZARNcode rc = tick()) return rc;
    // tick() can call the progress function, and the pause may have been lifted meanwhile. Looking
    // again avoids starting a wait that is no longer needed.
    if (!paused) break;
    int ready = 0;
    if (ZARNcode rc = wait(nullptr, 0, -1, ready)) return rc;
  }
  return ZARNE_OK;
}

// Calls a write-style callback; a pause keeps the data and retries once the
// direction is resumed.
ZARNcode Transfer::call_write(zarn_write_callback fn, void* data, const char* bytes,
                              size_t length) {
  for (;;) {
    // A handle cleaned up meanwhile (from another transfer's callback) hears nothing more.
    if (pause.abandoned) return abandoned_error();
    // A callback that writes to a file leaves the system's reason in errno.
    errno = 0;
    size_t accepted = fn(const_cast<char*>(bytes), 1, length, data);
    // Saved at once, because later calls, including those that format the message, may change
    // errno.
    const int reason = errno;
    if (pause.abandoned) return abandoned_error();
    // Tested before the length, since the pause value is a signal and not a byte count. The
    // callback has taken nothing, so after the pause the same bytes are offered again in full.
    if (accepted == ZARN_WRITEFUNC_PAUSE) {
      pause.recv = true;
      // These bytes have arrived but are not yet in dl_now_. held_ lets a time-out during the
      // pause include them in the number of bytes it reports as received.
      held_ = length;
      ZARNcode rc = wait_unpaused(pause.recv);
      held_ = 0;
      if (rc) return rc;
      continue;
    }
    if (accepted != length) {
      if (reason)
        return failf(ZARNE_WRITE_ERROR, "Failed writing body (%zu != %zu): %s", accepted, length,
                     strerror(reason));
      return failf(ZARNE_WRITE_ERROR, "Failed writing body (%zu != %zu)", accepted, length);
    }
    return ZARNE_OK;
  }
}

ZARNcode Transfer::deliver_body(const char* data, size_t length) {
  if (length == 0) return ZARNE_OK;
  // Checked before delivery, so a block that would cross the limit is refused whole. With a limit
  // of 1000 and 900 bytes delivered, a block of 100 passes and one of 101 fails.
  if (opts.maxfilesize > 0 && dl_now_ + static_cast<zarn_off_t>(length) > opts.maxfilesize) {
    return failf(ZARNE_FILESIZE_EXCEEDED, "Maximum file size exceeded");
  }
  // The direction may have been paused from outside the write callback, even by another thread, so
  // data already in hand waits here before the callback sees it.
  if (pause.recv) {
    held_ = length;
    ZARNcode rc = wait_unpaused(pause.recv);
    held_ = 0;
    if (rc) return rc;
  }
  zarn_write_callback fn = opts.write_function ? opts.write_function : fwrite_default;
  if (ZARNcode rc = call_write(fn, opts.write_data, data, length)) return rc;
  // Counted only after the callback has accepted the block, so dl_now_ leaves out refused bytes
  // and counts a block retried after a pause once.
  dl_now_ += static_cast<zarn_off_t>(length);
  info.size_download = static_cast<double>(dl_now_);
  return ZARNE_OK;
}

ZARNcode Transfer::deliver_header(const char* data, size_t length) {
  if (length == 0) return ZARNE_OK;
  info.header_size += static_cast<long>(length);
  if (pause.abandoned) return abandoned_error();
  if (opts.header_function) {
    size_t accepted = opts.header_function(const_cast<char*>(data), 1, length, opts.header_data);
    if (pause.abandoned) return abandoned_error();
    if (accepted != length) return failf(ZARNE_WRITE_ERROR, "Failed writing header");
  } else if (opts.header_data) {
    if (fwrite_default(const_cast<char*>(data), 1, length, opts.header_data) != length) {
      return failf(ZARNE_WRITE_ERROR, "Failed writing header");
    }
  }
  if (opts.header) {
    zarn_write_callback fn = opts.write_function ? opts.write_function : fwrite_default;
    // This copy into the body stream goes through call_write and so can be paused, but it is not
    // added to dl_now_ and does not count towards maxfilesize.
    if (ZARNcode rc = call_write(fn, opts.write_data, data, length)) return rc;
  }
  return ZARNE_OK;
}

void Transfer::debug(zarn_infotype type, const char* data, size_t length) {
  if (!opts.verbose || pause.abandoned) return;
  if (opts.debug_function) {
    opts.debug_function(handle, type, const_cast<char*>(data), length, opts.debug_data);
    return;
  }
  FILE* out = opts.stderr_stream ? opts.stderr_stream : stderr;
  switch (type) {
    case ZARNINFO_TEXT: print_prefixed(out, "* ", data, length); break;
    case ZARNINFO_HEADER_OUT: print_prefixed(out, "> ", data, length); break;
    case ZARNINFO_HEADER_IN: print_prefixed(out, "< ", data, length); break;
    // Without a debug function the remaining types, such as body data, are not printed.
    default: break;
  }
}

void Transfer::infof(const char* format, ...) {
  if (!opts.verbose) return;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  text += '\n';
  debug(ZARNINFO_TEXT, text.data(), text.size());
}

ZARNcode Transfer::failf(ZARNcode code, const char* format, ...) {
  // The first message wins: when wait() has recorded a time-out, a caller that then reports a more
  // general failure leaves that text alone. The code returned is still the one passed to this
  // call.
  if (error_written_) return code;
  va_list args;
  va_start(args, format);
  error_message_ = vformat(format, args);
  va_end(args);
  error_written_ = true;
  if (opts.error_buffer) {
    // The caller's buffer gets at most ZARN_ERROR_SIZE - 1 bytes, which leaves room for the
    // terminator; error_message_ keeps the full text.
    size_t n = std::min(error_message_.size(), static_cast<size_t>(ZARN_ERROR_SIZE - 1));
    memcpy(opts.error_buffer, error_message_.data(), n);
    opts.error_buffer[n] = '\0';
  }
  std::string line = error_message_ + '\n';
  debug(ZARNINFO_TEXT, line.data(), line.size());
  return code;
}

void Transfer::forget_failure() {
  // Clearing the flag is what lets the next failf() record its message; while it is set, failf()
  // returns without writing.
  error_written_ = false;
  error_message_.clear();
  if (opts.error_buffer) opts.error_buffer[0] = '\0';
}

// ---------------------------------------------------------------- upload

ZARNcode Transfer::read_upload(char* buffer, size_t capacity, size_t& got) {
  got = 0;
  if (capacity == 0) return ZARNE_OK;
  if (pause.abandoned) return abandoned_error();
  zarn_read_callback fn = opts.read_function ? opts.read_function : fread_default;
  // Set before the call, so a read that pauses, aborts or returns nothing also counts as having
  // touched the source, and rewind_upload() will then seek.
  upload_read_ = true;
  size_t n = fn(buffer, 1, capacity, opts.read_data);
  if (pause.abandoned) return abandoned_error();
  if (n == ZARN_READFUNC_ABORT) {
    return failf(ZARNE_ABORTED_BY_CALLBACK, "Operation aborted by the read callback");
  }
  if (n == ZARN_READFUNC_PAUSE) {
    // Set before returning ZARNE_AGAIN, because wait_unpaused(pause.send) would otherwise return
    // at once and the read function would be called in a tight loop.
    pause.send = true;
    return ZARNE_AGAIN;
  }
  // The abort and pause values are tested first so that neither is taken for a byte count. A
  // larger count than the buffer holds cannot describe valid data.
  if (n > capacity) {
    return failf(ZARNE_READ_ERROR, "Read callback returned %zu bytes for a %zu byte buffer", n,
                 capacity);
  }
  got = n;
  return ZARNE_OK;
}

ZARNcode Transfer::read_upload_waiting(char* buffer, size_t capacity, size_t& got) {
  for (;;) {
    ZARNcode rc = read_upload(buffer, capacity, got);
    if (rc != ZARNE_AGAIN) return rc;
    if ((rc = wait_unpaused(pause.send))) return rc;
  }
}

ZARNcode Transfer::rewind_upload() {
  if (!upload_read_) return ZARNE_OK;  // nothing consumed yet
  if (opts.seek_function) {
    int rc = opts.seek_function(opts.seek_data, 0, SEEK_SET);
    if (rc == ZARN_SEEKFUNC_OK) {
      // The resend starts again from zero, so the progress and send-rate figures must not include
      // the first attempt. Clearing the flag makes a second rewind free until something is read.
      ul_now_ = 0;
      upload_read_ = false;
      return ZARNE_OK;
    }
    return failf(ZARNE_SEND_FAIL_REWIND, "Seek callback could not rewind the upload data");
  }
  // With the default reader the source is a FILE that can be sought directly. A caller's own read
  // function without a seek function offers no way back, so it ends in the failure below.
  if (!opts.read_function) {
    FILE* in = opts.read_data ? static_cast<FILE*>(opts.read_data) : stdin;
    if (fseek(in, 0, SEEK_SET) == 0) {
      ul_now_ = 0;
      upload_read_ = false;
      return ZARNE_OK;
    }
  }
  return failf(ZARNE_SEND_FAIL_REWIND, "The upload data cannot be rewound to send it again");
}

ZARNcode Transfer::skip_upload(zarn_off_t offset) {
  if (offset <= 0) return ZARNE_OK;
  if (opts.seek_function) {
    int rc = opts.seek_function(opts.seek_data, offset, SEEK_SET);
    if (rc == ZARN_SEEKFUNC_OK) return ZARNE_OK;
    // Only "cannot seek" falls back to reading; any other failure is final. A failed fseeko in the
    // branch below, as on a pipe, also falls back.
    if (rc != ZARN_SEEKFUNC_CANTSEEK) {
      return failf(ZARNE_READ_ERROR, "Seek callback failed to skip %lld bytes of the upload",
                   static_cast<long long>(offset));
    }
  } else if (!opts.read_function) {
    FILE* in = opts.read_data ? static_cast<FILE*>(opts.read_data) : stdin;
    if (fseeko(in, offset, SEEK_SET) == 0) return ZARNE_OK;
  }
  // No seeking possible: read and drop the bytes.
  std::string scratch(buffer_size(), '\0');
  zarn_off_t left = offset;
  while (left > 0) {
    // Never asks for more than what is left, so the first byte to be sent stays unread. An offset
    // of 40000 with 16384-byte chunks takes reads of up to 16384, 16384 and 7232.
    size_t want = static_cast<size_t>(std::min<zarn_off_t>(left, scratch.size()));
    size_t got = 0;
    if (ZARNcode rc = read_upload_waiting(scratch.data(), want, got)) return rc;
    if (got == 0) {
      return failf(ZARNE_READ_ERROR, "Upload data ended before the resume offset %lld",
                   static_cast<long long>(offset));
    }
    left -= static_cast<zarn_off_t>(got);
  }
  return ZARNE_OK;
}

void Transfer::count_upload(size_t n) {
  ul_now_ += static_cast<zarn_off_t>(n);
  info.size_upload = static_cast<double>(ul_now_);
}

// ----------------------------------------------- progress, limits, deadlines

void Transfer::set_download_total(zarn_off_t total) {
  dl_total_ = total;
  // Any negative total is recorded as -1, so readers of info see a single value for unknown.
  info.content_length_download = total >= 0 ? static_cast<double>(total) : -1;
}

void Transfer::set_upload_total(zarn_off_t total) {
  ul_total_ = total;
  info.content_length_upload = total >= 0 ? static_cast<double>(total) : -1;
}

void Transfer::count_download_wire(size_t n) { wire_in_ += static_cast<zarn_off_t>(n); }

bool Transfer::timed_out() const {
  return opts.timeout_ms > 0 && elapsed_ms(started, Clock::now()) >= opts.timeout_ms;
}

ZARNcode Transfer::timeout_error() {
  return failf(ZARNE_OPERATION_TIMEDOUT,
               "Operation timed out after %ld milliseconds with %ld bytes received",
               elapsed_ms(started, Clock::now()),
               static_cast<long>(dl_now_ + static_cast<zarn_off_t>(held_)));
}

ZARNcode Transfer::abandoned_error() {
  return failf(ZARNE_ABORTED_BY_CALLBACK, "The handle was cleaned up during its transfer");
}

ZARNcode Transfer::tick() {
  // Comes first, so that a handle cleaned up during a callback gets no further calls from here.
  if (pause.abandoned) return abandoned_error();
  Clock::time_point now = Clock::now();
  last_tick_ = now;
  if (timed_out()) return timeout_error();

  if (opts.low_speed_limit > 0 && opts.low_speed_time > 0) {
    // wire_in_ and dl_now_ both measure the download, so the larger one is used; adding them would
    // count the same data twice.
    zarn_off_t moved = std::max(wire_in_, dl_now_) + ul_now_;
    double window = std::chrono::duration<double>(now - low_speed_since_).count();
    // The window restarts whenever its average reaches the limit, judged after a second at the
    // earliest. With a limit of 100 and a time of 30, 250 bytes in 2 seconds (125 a second)
    // restart it, while 100 bytes (50 a second) leave it open. It fails once it has been open for
    // 30 seconds and the average is still too low.
    if (window >= 1.0 &&
        static_cast<double>(moved - low_speed_mark_) / window >= opts.low_speed_limit) {
      low_speed_since_ = now;
      low_speed_mark_ = moved;
    } else if (window >= static_cast<double>(opts.low_speed_time)) {
      return failf(ZARNE_OPERATION_TIMEDOUT,
                   "Operation too slow. Less than %ld bytes/sec transferred the last %ld seconds",
                   opts.low_speed_limit, opts.low_speed_time);
    }
  }

  if (opts.noprogress) return ZARNE_OK;
  if (opts.xferinfo_function) {
    // An unknown total is -1 internally but reaches the callback as 0; the meter below gets the -1
    // unchanged.
    int rc = opts.xferinfo_function(opts.xferinfo_data, std::max<zarn_off_t>(dl_total_, 0),
                                    dl_now_, std::max<zarn_off_t>(ul_total_, 0), ul_now_);
    if (pause.abandoned) return abandoned_error();
    if (rc != 0) return failf(ZARNE_ABORTED_BY_CALLBACK, "Callback aborted");
  } else if (meter_) {
    meter_->update({dl_total_, dl_now_, ul_total_, ul_now_, since_start()});
  }
  return ZARNE_OK;
}

int Transfer::wait_slice_ms() const {
  // One second is the upper bound, so tick() runs regularly in an idle wait. Nearer limits shorten
  // it: with a time-out of 5000 ms and 4700 ms gone, the slice is 300.
  long slice = 1000;
  Clock::time_point now = Clock::now();
  if (opts.timeout_ms > 0) {
    slice = std::min(slice, std::max(0L, opts.timeout_ms - elapsed_ms(started, now)));
  }
  if (opts.low_speed_limit > 0 && opts.low_speed_time > 0) {
    // A window too long to count in milliseconds never closes.
    const long window_ms =
        opts.low_speed_time > LONG_MAX / 1000 ? LONG_MAX : opts.low_speed_time * 1000;
    long due = window_ms - elapsed_ms(low_speed_since_, now);
    slice = std::min(slice, std::max(0L, due));
  }
  return static_cast<int>(slice);
}

namespace {

// How long to wait until `done` bytes are within `rate` bytes/second since
// the start.
int hold_for(zarn_off_t rate, zarn_off_t done, double elapsed) {
  if (rate <= 0) return 0;
  // The second, counted from the start, at which `done` bytes become permissible. At 1000 bytes a
  // second, 3000 bytes are due at 3.0; with 2.5 elapsed the hold is 501 ms. The added millisecond
  // makes up for the truncation to int, and longer holds are cut to 1000.
  double due = static_cast<double>(done) / static_cast<double>(rate);
  if (due <= elapsed) return 0;
  return static_cast<int>(std::min(1000.0, (due - elapsed) * 1000.0 + 1));
}

}  // namespace

int Transfer::recv_hold_ms() const {
  return hold_for(opts.max_recv_speed, std::max(wire_in_, dl_now_), since_start());
}

int Transfer::send_hold_ms() const {
  return hold_for(opts.max_send_speed, ul_now_, since_start());
}

ZARNcode Transfer::hold_for_rate(bool sending) {
  for (;;) {
    // Worked out afresh each round, because one hold is capped at a second and wait() may return
    // early when woken.
    int ms = sending ? send_hold_ms() : recv_hold_ms();
    if (ms <= 0) return ZARNE_OK;
    int ready = 0;
    if (ZARNcode rc = wait(nullptr, 0, ms, ready)) return rc;
  }
}

bool Transfer::time_condition_met(int64_t mtime) {
  const long when = opts.timevalue;
  const char* why = nullptr;
  switch (opts.timecondition) {
    case ZARN_TIMECOND_IFMODSINCE:
      // Equal times count as not modified: they fail this condition but pass the next one.
      if (mtime <= when) why = "The file is not newer than the given time";
      break;
    case ZARN_TIMECOND_IFUNMODSINCE:
      if (mtime > when) why = "The file was modified after the given time";
      break;
    case ZARN_TIMECOND_LASTMOD:
      if (mtime != when) why = "The file's modification time differs from the given time";
      break;
    default:
      break;
  }
  if (!why) return true;
  infof("%s", why);
  info.condition_unmet = 1;
  return false;
}

long Transfer::connect_budget_ms() const {
  long budget = opts.connecttimeout_ms > 0 ? opts.connecttimeout_ms : -1;
  long left = time_left_ms();
  // The smaller of the limits that are set. A connect limit of 3000 with 1200 left overall gives
  // 1200, and so does no connect limit at all; -1 remains only when neither is set.
  if (left >= 0) budget = budget < 0 ? left : std::min(budget, left);
  return budget;
}

long Transfer::time_left_ms() const {
  if (opts.timeout_ms <= 0) return -1;
  return std::max(0L, opts.timeout_ms - elapsed_ms(started, Clock::now()));
}

size_t Transfer::buffer_size() const {
  // The sign is tested before the cast, since a negative value turned into size_t would be huge
  // and end up as the maximum. A setting of 100 is raised to 256.
  if (opts.buffersize <= 0) return kDefaultBufferSize;
  return std::clamp(static_cast<size_t>(opts.buffersize), kMinBufferSize, kMaxBufferSize);
}

ZARNcode Transfer::idle(int ms) {
  Deadline until = Deadline::after_ms(std::max(ms, 0));
  // Ticks once up front, so that even a zero or negative wait checks the limits.
  if (ZARNcode rc = tick()) return rc;
  while (!until.expired()) {
    int ready = 0;
    // wait() may come back early on a wake-up, so the loop continues with the time still left.
    if (ZARNcode rc = wait(nullptr, 0, until.cap(INT32_MAX), ready)) return rc;
  }
  return ZARNE_OK;
}

void Transfer::finish() {
  info.total_time = since_start();
  info.size_download = static_cast<double>(dl_now_);
  info.size_upload = static_cast<double>(ul_now_);
  // With no measurable time the division is skipped and the speeds keep their earlier values.
  if (info.total_time > 0) {
    info.speed_download = info.size_download / info.total_time;
    info.speed_upload = info.size_upload / info.total_time;
  }
  // The totals above are recorded first, so info is complete even when no progress is reported or
  // the handle was cleaned up.
  if (opts.noprogress || pause.abandoned) return;
  if (opts.xferinfo_function) {
    // One last report with the final counts, so a caller's bar can reach
    // 100%; an abort request this late changes nothing.
    opts.xferinfo_function(opts.xferinfo_data, std::max<zarn_off_t>(dl_total_, 0), dl_now_,
                           std::max<zarn_off_t>(ul_total_, 0), ul_now_);
  } else if (meter_) {
    // Passes the recorded total_time instead of reading the clock again, so the closing line
    // agrees with info.
    meter_->finish({dl_total_, dl_now_, ul_total_, ul_now_, info.total_time});
  }
}

}  // namespace zarn
