/*
 * Runs several transfers at once on one thread by driving a multi handle in a loop. add first
 * drives the others until a slot is free and then starts its item; finish drives until no items
 * are left. Each pass performs work, collects finished handles, restarts retries that are due,
 * redraws the progress line and then waits. items_ owns the started items until they are reported,
 * so one that waits between attempts still takes up a slot.
 */
#include "core/parallel.h"

#include <algorithm>

#include "cmdline/parsers.h"
#include "transfer/outstream.h"
#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

namespace {
// How often the combined progress line is redrawn.
constexpr long kProgressIntervalMs = 250;

zarn_off_t bytes_of(ZARN* handle) {
  zarn_off_t down = 0;
  zarn_off_t up = 0;
  zarn_easy_getinfo(handle, ZARNINFO_SIZE_DOWNLOAD_T, &down);
  zarn_easy_getinfo(handle, ZARNINFO_SIZE_UPLOAD_T, &up);
  return down + up;
}

// "12.3M" style sizes for the progress line.
std::string human_size(double bytes) {
  const char* units[] = {"", "k", "M", "G", "T"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  // 1536 gives "1.5k" and 500 gives "500"; past the last unit the number simply grows.
  snprintf(text, sizeof text, unit ? "%.1f%s" : "%.0f%s", bytes, units[unit]);
  return text;
}

// May return null, in which case add leaves the handles unshared.
ZARNSH* make_share() {
  ZARNSH* share = zarn_share_init();
  if (share) {
    zarn_share_setopt(share, ZARNSHOPT_SHARE, static_cast<long>(ZARN_LOCK_DATA_COOKIE));
    zarn_share_setopt(share, ZARNSHOPT_SHARE, static_cast<long>(ZARN_LOCK_DATA_DNS));
  }
  return share;
}
}  // namespace

ParallelItem::ParallelItem() : handle(zarn_easy_init()) {}

ParallelItem::~ParallelItem() {
  if (handle) zarn_easy_cleanup(handle);
}

ParallelRunner::ParallelRunner(GlobalSettings& global, TransferSettings& settings,
                               Finished finished)
    : global_(global),
      settings_(settings),
      finished_(std::move(finished)),
      multi_(zarn_multi_init()),
      share_(make_share()),
      began_(tool_tvnow()) {}

ParallelRunner::~ParallelRunner() {
  // Transfers still under way are driven to their end here, so whatever finished_ uses must
  // outlive the runner.
  finish();
  items_.clear();  // the handles let go of the share
  zarn_multi_cleanup(multi_);
  zarn_share_cleanup(share_);
}

void ParallelRunner::add(std::unique_ptr<ParallelItem> item) {
  // At least 1, so that limit - 1 below cannot wrap around.
  size_t limit = static_cast<size_t>(std::max(1L, settings_.parallel_max));
  drive(limit - 1);
  ZARN* handle = item->handle;
  if (share_) zarn_easy_setopt(handle, ZARNOPT_SHARE, share_);
  item->retry = start_retries(settings_);
  instream_start_attempt(item->transfer.input, seconds_to_ms(settings_.max_time));
  if (zarn_multi_add_handle(multi_, handle) != ZARNM_OK) {
    // An item that cannot be started is reported at once, freed on return and not counted as
    // started.
    finished_(*item, ZARNE_OUT_OF_MEMORY);
    return;
  }
  ++started_;
  items_.emplace(handle, std::move(item));
}

void ParallelRunner::finish() {
  drive(0);
  show_progress(true);
  shown_ = false;  // the closing line is written once
}

void ParallelRunner::drive(size_t until_at_most) {
  while (items_.size() > until_at_most) {
    int running = 0;
    zarn_multi_perform(multi_, &running);
    collect_finished();
    start_due_retries();
    show_progress(false);
    // Leaving before the wait lets add use a free slot without delay.
    if (items_.size() <= until_at_most) break;
    zarn_multi_poll(multi_, poll_timeout_ms(), nullptr);
  }
}

void ParallelRunner::collect_finished() {
  int left = 0;
  while (const zarn_multi_message* msg = zarn_multi_info_read(multi_, &left)) {
    if (msg->msg != ZARNMSG_DONE) continue;
    ZARN* handle = msg->handle;
    int result = msg->result;
    auto found = items_.find(handle);
    if (found == items_.end()) continue;
    ParallelItem& item = *found->second;
    // The handle leaves the multi on every path: a retry adds it again later, and otherwise the
    // item is destroyed below.
    zarn_multi_remove_handle(multi_, handle);
    long delay = after_attempt(handle, settings_, item.transfer, result, item.retry);
    if (delay >= 0 && outstream_discard_for_retry(item.transfer.body) == 0) {
      // Back into the multi after its delay; the others go on meanwhile.
      item.retry_due = true;
      item.retry_at = tool_tvnow();
      // With a delay of 1500 ms, 10 s and 700000 us become 11 s and 1200000 us, carried to 12 s
      // and 200000 us. Both microsecond parts are below a million, so one carry is enough.
      item.retry_at.tv_sec += delay / 1000;
      item.retry_at.tv_usec += (delay % 1000) * 1000;
      if (item.retry_at.tv_usec >= 1000000) {
        item.retry_at.tv_sec += 1;
        item.retry_at.tv_usec -= 1000000;
      }
      continue;
    }
    if (delay >= 0) result = ZARNE_WRITE_ERROR;  // the partial output could not be dropped
    // Read before the erase below, which cleans up the handle. From then on bytes_done_ stands in
    // for it in the progress total.
    bytes_done_ += bytes_of(handle);
    ++done_;
    // Transfers already under way still run to their end; the flag only tells the caller to add no
    // more.
    if (result_is_fatal(result)) stopped_ = true;
    finished_(item, result);
    items_.erase(found);
  }
}

void ParallelRunner::start_due_retries() {
  timeval now = tool_tvnow();
  for (auto& [handle, item] : items_) {
    if (!item->retry_due || tool_tvdiff(now, item->retry_at) < 0) continue;
    item->retry_due = false;
    // Clears the last attempt's message so that it is not reported for the next one.
    item->error[0] = '\0';
    instream_start_attempt(item->transfer.input, seconds_to_ms(settings_.max_time));
    zarn_multi_add_handle(multi_, handle);
  }
}

int ParallelRunner::poll_timeout_ms() const {
  long timeout = kProgressIntervalMs;
  timeval now = tool_tvnow();
  // Shortens the wait to the earliest pending retry: one due in 100 ms gives 100 instead of 250,
  // and an overdue one gives 0.
  for (const auto& [handle, item] : items_)
    if (item->retry_due) timeout = std::min(timeout, std::max(0L, tool_tvdiff(item->retry_at, now)));
  return static_cast<int>(timeout);
}

// One line for the whole set: transfers done of those started, bytes moved,
// the average speed and the time so far.
void ParallelRunner::show_progress(bool final) {
  if (global_.mute || global_.no_progress) return;
  timeval now = tool_tvnow();
  if (!final && shown_ && tool_tvdiff(now, last_shown_) < kProgressIntervalMs) return;
  // A run that never drew a line gets no closing line either.
  if (final && !shown_) return;
  last_shown_ = now;
  shown_ = true;
  zarn_off_t bytes = bytes_done_;
  for (const auto& [handle, item] : items_) bytes += bytes_of(handle);
  // The lower bound keeps the speed finite when no time has passed.
  double seconds = std::max(tool_tvdiff_secs(now, began_), 0.001);
  std::string moved = human_size(static_cast<double>(bytes));
  std::string speed = human_size(static_cast<double>(bytes) / seconds);
  long elapsed = static_cast<long>(seconds);
  fprintf(global_.errors, "\rTransfers %ld of %ld done, %ld running  %sB  %sB/s  %02ld:%02ld:%02ld%s",
          done_, started_, static_cast<long>(items_.size()), moved.c_str(), speed.c_str(),
          elapsed / 3600, elapsed / 60 % 60, elapsed % 60, final ? "\n" : "  ");
  fflush(global_.errors);
}

}  // namespace zarntool
