// -Z: the URLs of an operation run at once through one multi handle, up to
// --parallel-max at a time, on one thread. Each URL keeps its own easy
// handle with every option set, its output, its retries and its report;
// the driver prepares each one as for a sequential run and hands it over.
#pragma once

#include <zarn/zarn.h>

#include <functional>
#include <map>
#include <memory>

#include "codegen/option_shadow.h"
#include "core/perform.h"
#include "core/settings.h"
#include "core/transfer_state.h"

namespace zarntool {

// One URL of a parallel run: its handle and everything its callbacks use.
struct ParallelItem {
  ParallelItem();
  ~ParallelItem();
  ParallelItem(const ParallelItem&) = delete;
  ParallelItem& operator=(const ParallelItem&) = delete;

  ZARN* handle = nullptr;
  UrlTransfer transfer;
  char error[ZARN_ERROR_SIZE] = {};
  RetryState retry;
  bool retry_due = false;   // between attempts, waiting for its delay
  timeval retry_at{};
};

class ParallelRunner {
 public:
  // `finished` runs once per URL with its last attempt's result, after its
  // retries: it writes the report and closes the outputs.
  using Finished = std::function<void(ParallelItem& item, int result)>;

  ParallelRunner(GlobalSettings& global, TransferSettings& settings, Finished finished);
  ~ParallelRunner();
  ParallelRunner(const ParallelRunner&) = delete;
  ParallelRunner& operator=(const ParallelRunner&) = delete;

  // Takes a prepared URL and starts it; drives the others first while
  // --parallel-max transfers are under way.
  void add(std::unique_ptr<ParallelItem> item);
  // Drives every transfer to its end.
  void finish();
  // A record of what a new handle's options hold, empty: one is enough
  // for every URL, as each handle is set up completely before the next.
  OptionShadow& shadow_for_new_handle() {
    shadow_.clear();
    return shadow_;
  }
  // A result that ends the whole run was met: no more URLs should be added.
  bool stopped() const { return stopped_; }

 private:
  void drive(size_t until_at_most);
  void collect_finished();
  void start_due_retries();
  int poll_timeout_ms() const;
  void show_progress(bool final);

  GlobalSettings& global_;
  TransferSettings& settings_;
  Finished finished_;
  ZARNM* multi_;
  // The URLs' handles keep one cookie store and one DNS cache between them,
  // so that every cookie any transfer got is sent by the later ones and
  // written to the jar (each handle writes the whole store when it goes).
  ZARNSH* share_;
  std::map<ZARN*, std::unique_ptr<ParallelItem>> items_;
  bool stopped_ = false;
  long started_ = 0;
  long done_ = 0;
  zarn_off_t bytes_done_ = 0;
  timeval began_{};
  timeval last_shown_{};
  bool shown_ = false;
  OptionShadow shadow_;
};

}  // namespace zarntool
