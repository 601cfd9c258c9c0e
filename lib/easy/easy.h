// The easy handle: a bag of options plus the caches that outlive a perform.
#pragma once

#include <zarn/zarn.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/caches.h"
#include "core/info.h"
#include "core/options.h"
#include "core/poll_waiter.h"
#include "core/transfer.h"
#include "easy/connect_only.h"
#include "core/waiter.h"

struct Zarn_multi;

struct Zarn_easy {
  zarn::Options options;
  zarn::TransferInfo info;
  zarn::Caches caches;
  zarn::PauseState pause;
  zarn::PollWaiter waiter;     // every wait of a perform; zarn_easy_pause wakes it
  // Set for the length of a perform. Calls that would pull the options or
  // the handle from under the running transfer check it (they are refused,
  // or deferred in the case of clean-up). Atomic: a misuse from another
  // thread must not become a data race as well.
  std::atomic<bool> performing{false};
  std::atomic<bool> cleanup_requested{false};  // zarn_easy_cleanup came from a callback
  std::string last_error;      // copy of the last failure message
  // The connection a ZARNOPT_CONNECT_ONLY perform left for zarn_easy_send
  // and zarn_easy_recv; the next perform drops it.
  std::unique_ptr<zarn::ConnectOnlySession> connect_session;
  // While the handle is in a multi: the multi, the waiter that suspends this
  // transfer instead of blocking, and the multi's connection cache.
  Zarn_multi* multi = nullptr;
  zarn::Waiter* multi_waiter = nullptr;
  zarn::Caches* shared_connections = nullptr;

  zarn::Waiter& active_waiter() { return multi_waiter ? *multi_waiter : waiter; }
};

namespace zarn {
// One kind of the handle's caches outside a perform: its share object's,
// locked while the access lives, when the share has that kind; else its own.
CacheAccess handle_caches(Zarn_easy& handle, ShareKind kind);
// The perform pipeline: URL, protocol check, handler, redirects, info.
ZARNcode perform(Zarn_easy& handle);
// Lets every cache finish its work before the handle goes: the cookie jar
// is written, idle connections are closed politely. A handle cleaned up
// from inside a callback calls none of the caller's functions meanwhile.
void close_handle(Zarn_easy& handle);
// A share object counts its handles, so that it is not freed under them.
void detach_share(Zarn_easy& handle);
// close_handle, then lets go of the share object and frees the handle.
void free_handle(Zarn_easy& handle);
// A perform that ended with an exception: its message, for the handle's
// error buffer and last error.
inline constexpr const char* kOutOfMemory = "Out of memory";
inline constexpr const char* kCallbackThrew =
    "A callback threw an exception; the transfer was abandoned";
void note_failure(Zarn_easy& handle, const char* why);
}  // namespace zarn
