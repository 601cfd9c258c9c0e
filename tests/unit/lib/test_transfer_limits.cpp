// The per-transfer limits at the edges of their ranges: whatever value an
// option accepts, a wait slice stays positive (a zero slice spins at full
// CPU) and no millisecond count overflows.
#include <gtest/gtest.h>

#include <climits>

#include "core/caches.h"
#include "core/info.h"
#include "core/options.h"
#include "core/transfer.h"

namespace {

int slice_for(const zarn::Options& opts) {
  zarn::TransferInfo info;
  zarn::Caches caches;
  zarn::PauseState pause;
  zarn::Transfer t(nullptr, opts, info, caches, pause, nullptr);
  return t.wait_slice_ms();
}

TEST(TransferLimits, WaitSlicesStayPositiveAtTheLimitsOfEachOption) {
  for (long seconds : {1L, 30L, LONG_MAX / 1000, LONG_MAX / 1000 + 1, LONG_MAX}) {
    zarn::Options opts;
    opts.low_speed_limit = 1;
    opts.low_speed_time = seconds;
    EXPECT_GT(slice_for(opts), 0) << "low speed time " << seconds;
    EXPECT_LE(slice_for(opts), 1000) << "low speed time " << seconds;
  }
  zarn::Options opts;
  opts.timeout_ms = LONG_MAX;
  EXPECT_EQ(slice_for(opts), 1000);
}

}  // namespace
