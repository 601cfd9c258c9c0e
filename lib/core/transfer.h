// The per-transfer context that protocol code reads and writes: the handle's
// options, the callbacks, the transfer info being recorded, deadlines and
// progress. Low in the tree: protocol handlers and net/ depend on it, it
// depends on neither.
#pragma once

#include <zarn/zarn.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "core/caches.h"
#include "core/share.h"
#include "core/deadline.h"
#include "core/info.h"
#include "core/options.h"
#include "core/poll_waiter.h"
#include "util/url.h"

namespace zarn {

using Clock = std::chrono::steady_clock;

class ProgressMeter;

// What a handler leaves for the perform loop when the response redirects,
// and what the loop hands the next round.
struct RedirectState {
  std::string location;   // absolute or relative; empty: no redirect wanted
  long status = 0;        // the response code that asked for it
  std::string method;     // method for the next request (HTTP fills it)
  bool send_body = true;  // whether the next request carries the body again
  bool other_host = false;  // set by the loop when the next URL leaves the first host
  std::string from_url;   // the URL whose response asked for it (the handler fills it)
};

// Pause state shared with zarn_easy_pause, which may run on another
// thread; it wakes the transfer's waiter after a change.
struct PauseState {
  std::atomic<bool> recv{false};
  std::atomic<bool> send{false};
  // The caller cleaned the handle up from inside a callback: the transfer
  // stops at once and calls none of the caller's functions any more.
  std::atomic<bool> abandoned{false};
  void clear() {
    recv = false;
    send = false;
    abandoned = false;
  }
};

class Transfer {
 public:
  // `waiter` null: the transfer waits in poll(2) on its own.
  Transfer(ZARN* handle, const Options& options, TransferInfo& info, Caches& caches,
           PauseState& pause, ProgressMeter* meter, Waiter* waiter = nullptr);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ZARN* const handle;
  const Options& opts;
  TransferInfo& info;
  Caches& caches;
  PauseState& pause;
  Url url;                 // the URL being fetched now (changes on redirects)
  int round = 0;           // 0 for the first request, then 1 per redirect followed
  RedirectState redirect;

  // --- timing (seconds since the perform began go into info) ---
  Clock::time_point started;
  void mark_namelookup();
  void mark_connect();
  void mark_appconnect();
  void mark_pretransfer();
  void mark_starttransfer();

  // --- data to the caller ---
  // Body bytes: counts them, enforces MAXFILESIZE, honours pause, calls the
  // write function. Returns ZARNE_WRITE_ERROR when the callback refuses.
  ZARNcode deliver_body(const char* data, size_t length);
  // One header line exactly as received (CR LF kept): header function,
  // and the body stream too when ZARNOPT_HEADER is on. Adds to header_size.
  ZARNcode deliver_header(const char* data, size_t length);
  // The debug function (only with ZARNOPT_VERBOSE); default prints text to stderr.
  void debug(zarn_infotype type, const char* data, size_t length);
  // Informational text line for the debug stream; a newline is appended.
  void infof(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Records the first failure's message in the error buffer and returns code.
  ZARNcode failf(ZARNcode code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool has_error_message() const { return error_written_; }
  // A failure the engine recovers from (by sending again) is not the
  // transfer's result: the next failure's message takes its place.
  void forget_failure();
  const std::string& error_message() const { return error_message_; }

  // --- upload from the read function ---
  // Reads up to `capacity` bytes. `got` 0 with ZARNE_OK means end of data.
  // ZARNE_AGAIN means the read function paused; wait (calling tick) until
  // pause.send is cleared, then read again.
  ZARNcode read_upload(char* buffer, size_t capacity, size_t& got);
  // The same, waiting out a pause of the read function (ticking, so the
  // time limits hold) instead of returning ZARNE_AGAIN.
  ZARNcode read_upload_waiting(char* buffer, size_t capacity, size_t& got);
  // Rewinds the upload for a resend; ZARNE_SEND_FAIL_REWIND if impossible.
  ZARNcode rewind_upload();
  // Skips the first `offset` bytes of the upload (resumed uploads): seeks
  // through the seek function, else reads and discards.
  ZARNcode skip_upload(zarn_off_t offset);
  zarn_off_t upload_sent() const { return ul_now_; }
  void count_upload(size_t n);

  // --- progress, deadlines and rate limits ---
  void set_download_total(zarn_off_t total);   // -1 unknown
  void set_upload_total(zarn_off_t total);
  zarn_off_t downloaded() const { return dl_now_; }
  void count_download_wire(size_t n);          // raw bytes received, for speed limits
  // Called by every wait at least once a second: enforces the overall
  // time-out and the low-speed limit, runs the progress function or meter.
  ZARNcode tick();
  // How long a wait may block before tick() is due, capped by deadlines.
  int wait_slice_ms() const;
  // Milliseconds to hold off before receiving/sending more to keep under
  // the configured rate; 0 when no limit applies.
  int recv_hold_ms() const;
  int send_hold_ms() const;
  // Waits, ticking, until the rate limit of that direction lets more bytes go.
  ZARNcode hold_for_rate(bool sending);
  // Remaining connect budget in ms (connect time-out and overall time-out),
  // or -1 when unlimited.
  long connect_budget_ms() const;
  // What is left of the overall time-out in ms (0 once it passed), or -1
  // when there is none: for libraries that wait on their own.
  long time_left_ms() const;
  bool timed_out() const;
  // Whether a resource last modified at `mtime` (seconds since 1970) passes
  // ZARNOPT_TIMECONDITION; when it does not, says why in the trace and sets
  // condition_unmet. True when no condition is set.
  bool time_condition_met(int64_t mtime);
  ZARNcode timeout_error();                    // 28 with elapsed time and bytes

  // Read/receive chunk size: ZARNOPT_BUFFERSIZE within sane bounds.
  size_t buffer_size() const;
  // --- waiting: every wait of the transfer goes through here ---
  Waiter& waiter() { return *waiter_; }
  // The caches whose connection cache this transfer's connections come
  // from and go back to: the handle's own, or a multi's shared by all its
  // transfers.
  // TLS contexts and sessions are kept there too, so the transfers of a
  // multi resume each other's sessions instead of each building its own.
  Caches& connection_caches() { return *connection_caches_; }
  void share_connections(Caches& shared) { connection_caches_ = &shared; }
  bool shares_connections() const { return connection_caches_ != &caches; }
  // The caches of one kind, where this transfer finds them: the share
  // object's (ZARNOPT_SHARE), locked while the access lives, when it shares
  // that kind; otherwise connections and TLS sessions come from
  // connection_caches() and cookies and DNS answers from the handle's own.
  // A share that shares connections takes precedence over a multi's cache.
  // Never wait on the network while holding a shared access.
  CacheAccess shared_caches(ShareKind kind);
  // Waits until one of `fds` is ready (none: only the time counts), for at
  // most `timeout_ms` (negative: no limit of its own), in slices that run
  // tick(). `ready` is the number of ready entries; 0 means the time passed
  // or the waiter was woken, and the caller looks again.
  ZARNcode wait(pollfd* fds, size_t count, int timeout_ms, int& ready);
  // Waits while `paused` holds; zarn_easy_pause wakes the waiter.
  ZARNcode wait_unpaused(const std::atomic<bool>& paused);
  // Sleeps up to `ms`, ticking; for waits that have no socket (rate limits
  // on files, retry pauses).
  ZARNcode idle(int ms);
  // Runs `work`, a call into a library that blocks by itself instead of
  // waiting here. Where the waiter shares its thread (a multi), `work` runs
  // on a thread of its own while this transfer waits for it like for a
  // socket, so the other transfers go on and this one's progress, time
  // limits and callbacks keep running on the driving thread; elsewhere it
  // simply runs. `work` must not reach the transfer's callbacks. When the
  // transfer must end first (its time is up, it was removed), `interrupt`
  // is called to make a blocked `work` return, which is then awaited.
  ZARNcode run_blocking(const std::function<void()>& work,
                        const std::function<void()>& interrupt = {});

  // Finalises info (total time, speeds) at the end of the perform.
  void finish();

 private:
  // The failure of a transfer whose handle was cleaned up by a callback.
  ZARNcode abandoned_error();

  double since_start() const;
  ProgressMeter* meter_;
  bool error_written_ = false;
  std::string error_message_;
  bool upload_read_ = false;     // the read function has been called
  PollWaiter own_waiter_;
  Waiter* waiter_;
  Caches* connection_caches_;
  ZARNcode call_write(zarn_write_callback fn, void* data, const char* bytes, size_t length);
  zarn_off_t dl_total_ = -1;
  zarn_off_t ul_total_ = -1;
  zarn_off_t dl_now_ = 0;
  // Received body bytes a paused write callback has not taken yet.
  size_t held_ = 0;
  zarn_off_t ul_now_ = 0;
  zarn_off_t wire_in_ = 0;
  Clock::time_point last_tick_{};
  Clock::time_point low_speed_since_{};
  zarn_off_t low_speed_mark_ = 0;
};

}  // namespace zarn
