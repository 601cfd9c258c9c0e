// The multi-handle entry points: thin, they check their arguments and
// delegate to Zarn_multi.
#include <zarn/zarn.h>

#include <cstdarg>
#include <new>

#include "easy/multi.h"

namespace {

// Tells whether the call comes from within one of this handle's callbacks, going by the
// in_callback flag. It dereferences multi, so each caller tests for null first.
bool refused_inside(const ZARNM* multi) { return multi->in_callback; }

}  // namespace

extern "C" {

// A plain new would throw std::bad_alloc into a C caller; here a failed allocation gives null
// instead.
ZARN_EXTERN ZARNM* zarn_multi_init(void) { return new (std::nothrow) Zarn_multi(); }

ZARN_EXTERN ZARNMcode zarn_multi_cleanup(ZARNM* multi) {
  if (!multi) return ZARNM_BAD_HANDLE;
  if (refused_inside(multi)) return ZARNM_RECURSIVE_API_CALL;
  // Reached only when in_callback is clear, because deleting the object during a callback would
  // pull it from under the code that is to resume when the callback returns.
  delete multi;
  return ZARNM_OK;
}

// There is no in_callback test, so options may be changed from inside a callback. The caller must
// pass exactly the type that va_arg reads for the option: a limit has to be a long, so write 5L
// and not 5.
ZARN_EXTERN ZARNMcode zarn_multi_setopt(ZARNM* multi, ZARNMoption option, ...) {
  if (!multi) return ZARNM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  ZARNMcode rc = ZARNM_OK;
  switch (option) {
    case ZARNMOPT_SOCKETFUNCTION:
      multi->socket_function = va_arg(args, zarn_socket_callback);
      break;
    case ZARNMOPT_SOCKETDATA: multi->socket_data = va_arg(args, void*); break;
    case ZARNMOPT_TIMERFUNCTION:
      multi->timer_function = va_arg(args, zarn_multi_timer_callback);
      break;
    case ZARNMOPT_TIMERDATA: multi->timer_data = va_arg(args, void*); break;
    case ZARNMOPT_MAX_HOST_CONNECTIONS:
    case ZARNMOPT_MAX_TOTAL_CONNECTIONS: {
      long value = va_arg(args, long);
      // A negative limit is refused before the store, so the earlier limit stays in force. Zero is
      // stored like any other value.
      if (value < 0) {
        rc = ZARNM_BAD_FUNCTION_ARGUMENT;
        // Leaves only the switch, so va_end below still runs.
        break;
      }
      (option == ZARNMOPT_MAX_HOST_CONNECTIONS ? multi->max_host : multi->max_total) = value;
      break;
    }
    default: rc = ZARNM_UNKNOWN_OPTION; break;
  }
  va_end(args);
  return rc;
}

ZARN_EXTERN ZARNMcode zarn_multi_add_handle(ZARNM* multi, ZARN* easy) {
  if (!multi) return ZARNM_BAD_HANDLE;
  if (!easy) return ZARNM_BAD_EASY_HANDLE;
  if (refused_inside(multi)) return ZARNM_RECURSIVE_API_CALL;
  // Exceptions must not unwind into C code, so running out of memory becomes a result code here.
  try {
    return multi->add(*easy);
  } catch (const std::bad_alloc&) {
    return ZARNM_OUT_OF_MEMORY;
  }
}

ZARN_EXTERN ZARNMcode zarn_multi_remove_handle(ZARNM* multi, ZARN* easy) {
  if (!multi) return ZARNM_BAD_HANDLE;
  if (!easy) return ZARNM_BAD_EASY_HANDLE;
  if (refused_inside(multi)) return ZARNM_RECURSIVE_API_CALL;
  return multi->remove_for_caller(*easy);
}

ZARN_EXTERN ZARNMcode zarn_multi_perform(ZARNM* multi, int* running) {
  if (!multi) return ZARNM_BAD_HANDLE;
  if (!running) return ZARNM_BAD_FUNCTION_ARGUMENT;
  if (refused_inside(multi)) return ZARNM_RECURSIVE_API_CALL;
  try {
    return multi->perform(*running);
  } catch (const std::bad_alloc&) {
    // The exception may have skipped the code that clears the flag. If it stayed set, every later
    // perform, poll, add, remove and cleanup on this handle would be refused as recursive.
    multi->in_callback = false;
    return ZARNM_OUT_OF_MEMORY;
  }
}

ZARN_EXTERN ZARNMcode zarn_multi_poll(ZARNM* multi, int timeout_ms, int* numfds) {
  if (!multi) return ZARNM_BAD_HANDLE;
  if (refused_inside(multi)) return ZARNM_RECURSIVE_API_CALL;
  try {
    return multi->poll(timeout_ms, numfds);
  } catch (const std::bad_alloc&) {
    return ZARNM_OUT_OF_MEMORY;
  }
}

// Does not look at in_callback, so it is accepted from inside a callback too.
ZARN_EXTERN ZARNMcode zarn_multi_wakeup(ZARNM* multi) {
  if (!multi) return ZARNM_BAD_HANDLE;
  return multi->wakeup();
}

ZARN_EXTERN const zarn_multi_message* zarn_multi_info_read(ZARNM* multi, int* left) {
  if (!multi) return nullptr;
  return multi->info_read(left);
}

ZARN_EXTERN ZARNMcode zarn_multi_socket_action(ZARNM* multi, int fd, int events, int* running) {
  if (!multi) return ZARNM_BAD_HANDLE;
  if (!running) return ZARNM_BAD_FUNCTION_ARGUMENT;
  if (refused_inside(multi)) return ZARNM_RECURSIVE_API_CALL;
  try {
    // The running count is passed by reference, which is why a null pointer is refused above.
    return multi->socket_action(fd, events, *running);
  } catch (const std::bad_alloc&) {
    // Cleared for the same reason as in zarn_multi_perform.
    multi->in_callback = false;
    return ZARNM_OUT_OF_MEMORY;
  }
}

// Accepted during a callback, so a socket callback can attach its own pointer to the socket it is
// being told about.
ZARN_EXTERN ZARNMcode zarn_multi_assign(ZARNM* multi, int fd, void* socketp) {
  if (!multi) return ZARNM_BAD_HANDLE;
  return multi->assign(fd, socketp);
}

ZARN_EXTERN const char* zarn_multi_strerror(ZARNMcode code) {
  switch (code) {
    case ZARNM_OK: return "No error";
    case ZARNM_BAD_HANDLE: return "Invalid multi handle";
    case ZARNM_BAD_EASY_HANDLE: return "Invalid easy handle, or one that is in another multi handle";
    case ZARNM_OUT_OF_MEMORY: return "Out of memory";
    case ZARNM_INTERNAL_ERROR: return "Internal error";
    case ZARNM_BAD_SOCKET: return "No transfer waits on that socket";
    case ZARNM_UNKNOWN_OPTION: return "Unknown multi option";
    case ZARNM_ADDED_ALREADY: return "The easy handle is in this multi handle already";
    case ZARNM_RECURSIVE_API_CALL: return "Called from inside one of the multi handle's callbacks";
    case ZARNM_WAKEUP_FAILURE: return "Waking the multi handle failed";
    case ZARNM_BAD_FUNCTION_ARGUMENT: return "A function was called with a bad argument";
    // Named without a text of its own and with no default label, so a compiler that checks enum
    // switches can point out a newly added code that has no text.
    case ZARNM_LAST: break;
  }
  return "Unknown error";
}

}  // extern "C"
