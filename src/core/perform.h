// Performing one URL: attempts with retries for transient failures, the
// failure report and the classification of fatal results.
#pragma once

#include "core/settings.h"
#include "core/transfer_state.h"

#include <sys/time.h>

namespace zarntool {

// How perform_with_retries ended, so the driver knows which closing steps apply.
enum class PerformOutcome {
  Done,             // the last attempt's result stands: bar newline, write-out, report
  RecorderFailed,   // nothing was performed; straight to the report
  TruncateFailed,   // partial output could not be discarded; straight to finishing
};

PerformOutcome perform_with_retries(GlobalSettings& global, TransferSettings& settings,
                                    UrlTransfer& transfer, int& result);

// The retry bookkeeping of one URL over its attempts.
struct RetryState {
  long retries_left = 0;
  long delay_ms = 0;
  timeval start{};
};
RetryState start_retries(const TransferSettings& settings);
// After an attempt on `handle`: settles `result` (--fail-with-body) and
// decides on another attempt. Returns the delay in milliseconds before it,
// having said why, or -1 when the result stands.
long after_attempt(ZARN* handle, TransferSettings& settings, UrlTransfer& transfer, int& result,
                   RetryState& retry);
// "zarn: (%d) %s" plus the certificate advice for 60, unless errors are hidden.
void report_failure(GlobalSettings& global, int result, const char* error_buffer);
int result_is_fatal(int result);

// The reason a result deserves another attempt: 0 none, 1 timeout, 2 HTTP
// error, 3 FTP error (4 and 5 below). `effective_url` and `response_code` are read only when needed.
int retry_reason(int result, bool fail_on_error, const char* effective_url, long response_code);
// The reasons the opt-in retry options add: 4 a refused connection
// (--retry-connrefused), 5 any other non-fatal failure (--retry-all-errors).
int optional_retry_reason(int result, long os_errno, bool connection_refused, bool all_errors);
// The result --fail-with-body gives an attempt: 22 for an HTTP answer of 400
// or above that the library delivered successfully, else `result`.
int fail_with_body_result(int result, const char* effective_url, long response_code);
// Delay after the current one, in milliseconds.
long next_retry_delay(long delay_ms, long fixed_delay_seconds);

}  // namespace zarntool
