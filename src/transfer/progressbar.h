// The -# progress bar: a row of '#' and a percentage, redrawn in place at
// most every 100 ms.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>

#include "core/settings.h"

namespace zarntool {

struct ProgressBar {
  int update_count = 0;
  int64_t last_point = 0;
  timeval last_update_time{};
  int line_width = 79;
  FILE* output = nullptr;
  int64_t start_offset = 0;
};

void progressbarinit(ProgressBar& bar, const TransferSettings& settings);
// The library's transfer-information callback; always lets the transfer go on.
int tool_progress_cb(void* user, zarn_off_t dltotal, zarn_off_t dlnow, zarn_off_t ultotal,
                     zarn_off_t ulnow);
// One drawing step at time `now`, apart from the clock so it can be tested.
void progressbar_update(ProgressBar& bar, int64_t total, int64_t point, timeval now);

}  // namespace zarntool
