/*
 * Performs one URL and decides whether an attempt deserves another. perform_with_retries is the
 * blocking loop; start_retries and after_attempt keep the bookkeeping apart from the waiting, so
 * that the parallel runner can use them with its own timing. after_attempt settles the result
 * first, then checks the retries left, the time limit and the reason, in that order. The functions
 * that judge a result take plain values, and small wrappers fetch those from the handle.
 */
#include "core/perform.h"

#include <cerrno>

#include "cmdline/parsers.h"
#include "codegen/easysrc.h"
#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

namespace {

constexpr long kDefaultRetryDelayMs = 1000;
constexpr long kMaxRetryDelayMs = 600000;
// Indexed by the reason numbers that retry_reason and optional_retry_reason return. Entry 0 means
// no retry and is not printed, so a new reason needs its text at the same position.
const char* const kReasonText[] = {nullptr,          "timeout", "HTTP error", "FTP error",
                                   "connection refused", "error"};

constexpr char kCertificateAdvice[] =
    "More details here: https://zarn.example.org/docs/sslcerts.html\n"
    "\n"
    "zarn performs SSL certificate verification by default, using a \"bundle\"\n"
    " of Certificate Authority (CA) public keys (CA certs). If the default\n"
    " bundle file isn't adequate, you can specify an alternate file\n"
    " using the --cacert option.\n";
constexpr char kCertificateAdviceMore[] =
    "If this HTTPS server uses a certificate signed by a CA represented in\n"
    " the bundle, the certificate verification probably failed due to a\n"
    " problem with the certificate (it might be expired, or the name might\n"
    " not match the domain name in the URL).\n"
    "If you'd like to turn off zarn's verification of the certificate, use\n"
    " the -k (or --insecure) option.\n";

bool is_timeout_class(int result) {
  return result == ZARNE_OPERATION_TIMEDOUT || result == ZARNE_COULDNT_RESOLVE_HOST ||
         result == ZARNE_COULDNT_RESOLVE_PROXY || result == ZARNE_FTP_ACCEPT_TIMEOUT;
}

// The results for which the HTTP status decides: a success, since an error page can arrive as one,
// and the library's own HTTP error when failing on errors was asked for.
bool is_http_check(int result, bool fail_on_error) {
  return result == 0 || (result == ZARNE_HTTP_RETURNED_ERROR && fail_on_error);
}

// Gives 0 when the query fails, which the tests here do not take for an error status.
long query_response_code(ZARN* handle) {
  long code = 0;
  if (zarn_easy_getinfo(handle, ZARNINFO_RESPONSE_CODE, &code) != ZARNE_OK) return 0;
  return code;
}

long query_os_errno(ZARN* handle) {
  long error = 0;
  if (zarn_easy_getinfo(handle, ZARNINFO_OS_ERRNO, &error) != ZARNE_OK) return 0;
  return error;
}

int standard_reason(ZARN* handle, int result, bool fail_on_error) {
  if (is_timeout_class(result)) return 1;
  const char* effective = nullptr;
  if (is_http_check(result, fail_on_error)) {
    char* url = nullptr;
    if (zarn_easy_getinfo(handle, ZARNINFO_EFFECTIVE_URL, &url) == ZARNE_OK) effective = url;
    // Only HTTP answers are looked at here; the response code is not read otherwise.
    if (!effective || !Zarn_raw_nequal(effective, "http", 4)) return 0;
  }
  // Other failures get here with a null URL, which is fine because retry_reason looks only at the
  // response code for them.
  return retry_reason(result, fail_on_error, effective, query_response_code(handle));
}

// The reasons every retry has come first, so that a busy server still reads
// "HTTP error"; the opt-in ones only add to them.
int classify_attempt(ZARN* handle, const TransferSettings& s, int result) {
  if (int reason = standard_reason(handle, result, s.fail || s.fail_with_body)) return reason;
  if (!s.retry_connrefused && !s.retry_all_errors) return 0;
  return optional_retry_reason(result, query_os_errno(handle), s.retry_connrefused != 0,
                               s.retry_all_errors != 0);
}

// The body is kept; only the result and the error text say that the server
// answered with an error.
int check_fail_with_body(ZARN* handle, int result, UrlTransfer& transfer) {
  char* url = nullptr;
  if (zarn_easy_getinfo(handle, ZARNINFO_EFFECTIVE_URL, &url) != ZARNE_OK) url = nullptr;
  long code = query_response_code(handle);
  int checked = fail_with_body_result(result, url, code);
  // Written only when the result was changed, so a message the library left for its own failure is
  // kept.
  if (checked != result && transfer.error_buffer)
    snprintf(transfer.error_buffer, ZARN_ERROR_SIZE, "The requested URL returned error: %ld", code);
  return checked;
}

}  // namespace

int result_is_fatal(int result) {
  switch (result) {
    case ZARNE_FAILED_INIT:
    case ZARNE_OUT_OF_MEMORY:
    case ZARNE_FUNCTION_NOT_FOUND:
    case ZARNE_BAD_FUNCTION_ARGUMENT:
    case ZARNE_UNKNOWN_OPTION:
      return 1;
    default:
      return 0;
  }
}

int retry_reason(int result, bool fail_on_error, const char* effective_url, long response_code) {
  if (is_timeout_class(result)) return 1;
  if (is_http_check(result, fail_on_error)) {
    if (!effective_url || !Zarn_raw_nequal(effective_url, "http", 4)) return 0;
    // Only these server errors count as passing; a 404, for example, gives 0 and is not tried
    // again.
    switch (response_code) {
      case 500:
      case 502:
      case 503:
      case 504:
        return 2;
      default:
        return 0;
    }
  }
  // For the remaining failures any code from 400 to 499 counts as temporary: 421 gives 3, while
  // 550 gives 0.
  return response_code / 100 == 4 ? 3 : 0;
}

int optional_retry_reason(int result, long os_errno, bool connection_refused, bool all_errors) {
  // Fatal results are ruled out first, so even retrying on all errors does not repeat them.
  if (result == 0 || result_is_fatal(result)) return 0;
  // A failed connection with another system error, such as an unreachable network, falls through
  // to the all_errors test.
  if (connection_refused && result == ZARNE_COULDNT_CONNECT && os_errno == ECONNREFUSED) return 4;
  return all_errors ? 5 : 0;
}

int fail_with_body_result(int result, const char* effective_url, long response_code) {
  // Only a success can be replaced; a result that is already a failure keeps its own code.
  if (result != 0 || response_code < 400) return result;
  if (!effective_url || !Zarn_raw_nequal(effective_url, "http", 4)) return result;
  return ZARNE_HTTP_RETURNED_ERROR;
}

long next_retry_delay(long delay_ms, long fixed_delay_seconds) {
  // A fixed delay stays the same for every retry. Otherwise the delay doubles from 1000 ms up to
  // the cap: 512000 would become 1024000 and is cut to 600000.
  if (fixed_delay_seconds) return delay_ms;
  long doubled = delay_ms * 2;
  return doubled > kMaxRetryDelayMs ? kMaxRetryDelayMs : doubled;
}

RetryState start_retries(const TransferSettings& settings) {
  // The option is in seconds and the state in milliseconds, so 5 gives 5000; 0 selects the default
  // delay.
  return RetryState{settings.retry,
                    settings.retry_delay ? settings.retry_delay * 1000 : kDefaultRetryDelayMs,
                    tool_tvnow()};
}

long after_attempt(ZARN* handle, TransferSettings& settings, UrlTransfer& transfer, int& result,
                   RetryState& retry) {
  // Comes before the early returns, so the result is settled even when no retries are left, and
  // the classification below sees the changed value.
  if (settings.fail_with_body) result = check_fail_with_body(handle, result, transfer);
  report_saved_name(transfer.body);
  if (retry.retries_left == 0) return -1;
  // The time counts from start_retries and covers all attempts and waits so far. It limits when
  // another attempt may be granted, not how long that attempt runs; 0 means no limit.
  if (settings.retry_max_time &&
      tool_tvdiff(tool_tvnow(), retry.start) >= settings.retry_max_time * 1000)
    return -1;
  int reason = classify_attempt(handle, settings, result);
  if (reason == 0) return -1;

  long delay = retry.delay_ms;
  warnf(settings, "Transient problem: %s Will retry in %ld seconds. %ld retries left.\n",
        kReasonText[reason], delay / 1000, retry.retries_left);
  --retry.retries_left;
  // The delay just announced is returned for this wait, and the longer one is stored for the next.
  retry.delay_ms = next_retry_delay(delay, settings.retry_delay);
  return delay;
}

PerformOutcome perform_with_retries(GlobalSettings& global, TransferSettings& settings,
                                    UrlTransfer& transfer, int& result) {
  RetryState retry = start_retries(settings);
  if (global.libzarn) {
    // Called once before the loop, so retries do not repeat it.
    result = easysrc_perform();
    if (result != 0) return PerformOutcome::RecorderFailed;
  }
  for (;;) {
    // Inside the loop because the input has to be started again for each attempt, not just the
    // first.
    instream_start_attempt(transfer.input, seconds_to_ms(settings.max_time));
    result = zarn_easy_perform(global.handle);
    long delay = after_attempt(global.handle, settings, transfer, result, retry);
    if (delay < 0) break;
    tool_go_sleep(delay);
    // Whatever the failed attempt wrote is dropped before the next one starts, or the output would
    // hold both. If that fails, there is no further attempt.
    if (outstream_discard_for_retry(transfer.body) != 0) {
      result = ZARNE_WRITE_ERROR;
      return PerformOutcome::TruncateFailed;
    }
  }
  return PerformOutcome::Done;
}

void report_failure(GlobalSettings& global, int result, const char* error_buffer) {
  if (result == 0 || !global.show_error) return;
  // An empty buffer means no specific message was left, so the general text for the code is used.
  const char* text = error_buffer && error_buffer[0]
                         ? error_buffer
                         : zarn_easy_strerror(static_cast<ZARNcode>(result));
  zarn_mfprintf(global.errors, "zarn: (%d) %s\n", result, text);
  if (result == ZARNE_SSL_CACERT)
    zarn_mfprintf(global.errors, "%s%s", kCertificateAdvice, kCertificateAdviceMore);
}

}  // namespace zarntool
