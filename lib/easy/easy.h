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
#include "core/waiter.h"

struct Zarn_multi;

struct Zarn_easy {
  zarn::Options options;
  zarn::TransferInfo info;
  zarn::Caches caches;
  zarn::PauseState pause;
  zarn::PollWaiter waiter;     // every wait of a perform; zarn_easy_pause wakes it
  bool performing = false;     // re-entrant perform from a callback is refused
  std::string last_error;      // copy of the last failure message
  // While the handle is in a multi: the multi, the waiter that suspends this
  // transfer instead of blocking, and the multi's connection cache.
  Zarn_multi* multi = nullptr;
  zarn::Waiter* multi_waiter = nullptr;
  zarn::Caches* shared_connections = nullptr;

  zarn::Waiter& active_waiter() { return multi_waiter ? *multi_waiter : waiter; }
};

namespace zarn {
// The perform pipeline: URL, protocol check, handler, redirects, info.
ZARNcode perform(Zarn_easy& handle);
// Lets every cache finish its work before the handle goes: the cookie jar
// is written, idle connections are closed politely.
void close_handle(Zarn_easy& handle);
}  // namespace zarn
