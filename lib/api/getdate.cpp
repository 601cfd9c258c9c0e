// Date text to seconds since the epoch, for callers of the C interface.
#include <zarn/zarn.h>

#include <limits>

#include "util/dates.h"

extern "C" ZARN_EXTERN time_t zarn_getdate(const char *text, const time_t * /*now*/) {
  if (!text) return -1;
  const std::optional<int64_t> seconds = zarn::parse_date(text);
  if (!seconds || *seconds > std::numeric_limits<time_t>::max() ||
      *seconds < std::numeric_limits<time_t>::min()) {
    return -1;
  }
  return static_cast<time_t>(*seconds);
}
