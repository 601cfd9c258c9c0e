// The easy handle: a bag of options plus the caches that outlive a perform.
#pragma once

#include <zarn/zarn.h>

#include <memory>
#include <string>

#include "core/caches.h"
#include "core/info.h"
#include "core/options.h"
#include "core/poll_waiter.h"
#include "core/transfer.h"

struct Zarn_easy {
  zarn::Options options;
  zarn::TransferInfo info;
  zarn::Caches caches;
  zarn::PauseState pause;
  zarn::PollWaiter waiter;     // every wait of a perform; zarn_easy_pause wakes it
  bool performing = false;     // re-entrant perform from a callback is refused
  std::string last_error;      // copy of the last failure message
};

namespace zarn {
// The perform pipeline: URL, protocol check, handler, redirects, info.
ZARNcode perform(Zarn_easy& handle);
// Lets every cache finish its work before the handle goes: the cookie jar
// is written, idle connections are closed politely.
void close_handle(Zarn_easy& handle);
}  // namespace zarn
