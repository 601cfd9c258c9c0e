// The easy-handle entry points: thin translations onto zarn::Options,
// zarn::perform and zarn::TransferInfo.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "api/cookie_list.h"
#include "api/option_engines.h"
#include "easy/easy.h"
#include "easy/multi.h"
#include "cookie/cookies.h"
#include "proto/http/hsts.h"
#include "util/openssl_calls.h"  // last: routes OpenSSL calls through the lazy table

namespace {

// Text items hand out pointers into the handle's info; they stay valid
// until the next perform, reset or cleanup.
char* text_of(const std::string& text) { return const_cast<char*>(text.c_str()); }
char* text_if(bool present, const std::string& text) { return present ? text_of(text) : nullptr; }

ZARNcode get_text(const Zarn_easy& h, ZARNINFO item, char** out) {
  const zarn::TransferInfo& i = h.info;
  switch (item) {
    case ZARNINFO_EFFECTIVE_URL: *out = text_of(i.effective_url); return ZARNE_OK;
    case ZARNINFO_CONTENT_TYPE: *out = text_if(i.has_content_type, i.content_type); return ZARNE_OK;
    case ZARNINFO_PRIVATE: *out = static_cast<char*>(h.options.private_data); return ZARNE_OK;
    case ZARNINFO_FTP_ENTRY_PATH:
      *out = text_if(i.has_ftp_entry_path, i.ftp_entry_path);
      return ZARNE_OK;
    case ZARNINFO_REDIRECT_URL: *out = text_if(i.has_redirect_url, i.redirect_url); return ZARNE_OK;
    case ZARNINFO_PRIMARY_IP: *out = text_of(i.primary_ip); return ZARNE_OK;
    case ZARNINFO_LOCAL_IP: *out = text_of(i.local_ip); return ZARNE_OK;
    default: return ZARNE_UNKNOWN_OPTION;
  }
}

ZARNcode get_long(const Zarn_easy& h, ZARNINFO item, long* out) {
  const zarn::TransferInfo& i = h.info;
  switch (item) {
    case ZARNINFO_RESPONSE_CODE: *out = i.response_code; return ZARNE_OK;
    case ZARNINFO_HEADER_SIZE: *out = i.header_size; return ZARNE_OK;
    case ZARNINFO_REQUEST_SIZE: *out = i.request_size; return ZARNE_OK;
    case ZARNINFO_SSL_VERIFYRESULT: *out = i.ssl_verify_result; return ZARNE_OK;
    case ZARNINFO_FILETIME: *out = i.filetime; return ZARNE_OK;
    case ZARNINFO_REDIRECT_COUNT: *out = i.redirect_count; return ZARNE_OK;
    case ZARNINFO_HTTP_CONNECTCODE: *out = i.http_connectcode; return ZARNE_OK;
    case ZARNINFO_HTTPAUTH_AVAIL: *out = i.httpauth_avail; return ZARNE_OK;
    case ZARNINFO_PROXYAUTH_AVAIL: *out = i.proxyauth_avail; return ZARNE_OK;
    case ZARNINFO_OS_ERRNO: *out = i.os_errno; return ZARNE_OK;
    case ZARNINFO_NUM_CONNECTS: *out = i.num_connects; return ZARNE_OK;
    case ZARNINFO_CONDITION_UNMET: *out = i.condition_unmet; return ZARNE_OK;
    case ZARNINFO_PRIMARY_PORT: *out = i.primary_port; return ZARNE_OK;
    case ZARNINFO_LOCAL_PORT: *out = i.local_port; return ZARNE_OK;
    case ZARNINFO_HTTP_VERSION: *out = i.http_version; return ZARNE_OK;
    default: return ZARNE_UNKNOWN_OPTION;
  }
}

ZARNcode get_double(const Zarn_easy& h, ZARNINFO item, double* out) {
  const zarn::TransferInfo& i = h.info;
  switch (item) {
    case ZARNINFO_TOTAL_TIME: *out = i.total_time; return ZARNE_OK;
    case ZARNINFO_NAMELOOKUP_TIME: *out = i.namelookup_time; return ZARNE_OK;
    case ZARNINFO_CONNECT_TIME: *out = i.connect_time; return ZARNE_OK;
    case ZARNINFO_APPCONNECT_TIME: *out = i.appconnect_time; return ZARNE_OK;
    case ZARNINFO_PRETRANSFER_TIME: *out = i.pretransfer_time; return ZARNE_OK;
    case ZARNINFO_STARTTRANSFER_TIME: *out = i.starttransfer_time; return ZARNE_OK;
    case ZARNINFO_REDIRECT_TIME: *out = i.redirect_time; return ZARNE_OK;
    case ZARNINFO_SIZE_UPLOAD: *out = i.size_upload; return ZARNE_OK;
    case ZARNINFO_SIZE_DOWNLOAD: *out = i.size_download; return ZARNE_OK;
    case ZARNINFO_SPEED_DOWNLOAD: *out = i.speed_download; return ZARNE_OK;
    case ZARNINFO_SPEED_UPLOAD: *out = i.speed_upload; return ZARNE_OK;
    case ZARNINFO_CONTENT_LENGTH_DOWNLOAD: *out = i.content_length_download; return ZARNE_OK;
    case ZARNINFO_CONTENT_LENGTH_UPLOAD: *out = i.content_length_upload; return ZARNE_OK;
    default: return ZARNE_UNKNOWN_OPTION;
  }
}

// Seconds as whole microseconds, rounded to the nearest.
zarn_off_t microseconds(double seconds) { return std::llround(seconds * 1e6); }
// Byte counts and rates are whole numbers kept in doubles; the rate's
// fraction is dropped.
zarn_off_t whole(double value) { return static_cast<zarn_off_t>(value); }

ZARNcode get_offset(const Zarn_easy& h, ZARNINFO item, zarn_off_t* out) {
  const zarn::TransferInfo& i = h.info;
  switch (item) {
    case ZARNINFO_SIZE_UPLOAD_T: *out = whole(i.size_upload); return ZARNE_OK;
    case ZARNINFO_SIZE_DOWNLOAD_T: *out = whole(i.size_download); return ZARNE_OK;
    case ZARNINFO_SPEED_DOWNLOAD_T: *out = whole(i.speed_download); return ZARNE_OK;
    case ZARNINFO_SPEED_UPLOAD_T: *out = whole(i.speed_upload); return ZARNE_OK;
    case ZARNINFO_CONTENT_LENGTH_DOWNLOAD_T: *out = whole(i.content_length_download); return ZARNE_OK;
    case ZARNINFO_CONTENT_LENGTH_UPLOAD_T: *out = whole(i.content_length_upload); return ZARNE_OK;
    case ZARNINFO_TOTAL_TIME_T: *out = microseconds(i.total_time); return ZARNE_OK;
    case ZARNINFO_NAMELOOKUP_TIME_T: *out = microseconds(i.namelookup_time); return ZARNE_OK;
    case ZARNINFO_CONNECT_TIME_T: *out = microseconds(i.connect_time); return ZARNE_OK;
    case ZARNINFO_APPCONNECT_TIME_T: *out = microseconds(i.appconnect_time); return ZARNE_OK;
    case ZARNINFO_PRETRANSFER_TIME_T: *out = microseconds(i.pretransfer_time); return ZARNE_OK;
    case ZARNINFO_STARTTRANSFER_TIME_T: *out = microseconds(i.starttransfer_time); return ZARNE_OK;
    case ZARNINFO_REDIRECT_TIME_T: *out = microseconds(i.redirect_time); return ZARNE_OK;
    default: return ZARNE_UNKNOWN_OPTION;
  }
}

// The crypto engines OpenSSL knows, as a list the caller frees.
zarn_slist* engine_list() {
  // Registers the engines built into OpenSSL; done once however often asked.
  ENGINE_load_builtin_engines();
  zarn_slist* list = nullptr;
  for (ENGINE* e = ENGINE_get_first(); e; e = ENGINE_get_next(e)) {
    const char* id = ENGINE_get_id(e);
    if (!id) continue;
    zarn_slist* grown = zarn_slist_append(list, id);
    if (!grown) {
      ENGINE_free(e);
      zarn_slist_free_all(list);
      return nullptr;
    }
    list = grown;
  }
  return list;
}

// Every cookie the handle knows, one Netscape-format line each.
zarn_slist* cookie_list(Zarn_easy& h) {
  zarn::CacheAccess cookies = zarn::handle_caches(h, zarn::ShareKind::cookies);
  const auto* store = cookies.find<zarn::cookie::CookieStore>();
  if (!store) return nullptr;
  zarn_slist* list = nullptr;
  for (const zarn::cookie::Cookie& c : store->cookies()) {
    std::string line = zarn::cookie::netscape_line(c);
    zarn_slist* grown = zarn_slist_append(list, line.c_str());
    if (!grown) {
      zarn_slist_free_all(list);
      return nullptr;
    }
    list = grown;
  }
  return list;
}

// Every HSTS host the handle knows, one line each as in the --hsts file.
zarn_slist* hsts_list(const Zarn_easy& h) {
  const auto* cache = h.caches.find<zarn::http::HstsCache>();
  if (!cache) return nullptr;
  zarn_slist* list = nullptr;
  for (const std::string& line : cache->lines(zarn::http::hsts_now())) {
    zarn_slist* grown = zarn_slist_append(list, line.c_str());
    if (!grown) {
      zarn_slist_free_all(list);
      return nullptr;
    }
    list = grown;
  }
  return list;
}

ZARNcode get_list(Zarn_easy& h, ZARNINFO item, zarn_slist** out) {
  switch (item) {
    case ZARNINFO_SSL_ENGINES: *out = engine_list(); return ZARNE_OK;
    case ZARNINFO_COOKIELIST: *out = cookie_list(h); return ZARNE_OK;
    case ZARNINFO_HSTS_LIST: *out = hsts_list(h); return ZARNE_OK;
    default: return ZARNE_UNKNOWN_OPTION;
  }
}

ZARNcode attach_share(Zarn_easy& handle, ZARNSH* share) {
  if (handle.options.share == share) return ZARNE_OK;
  zarn::detach_share(handle);
  if (share) {
    ++share->attached;
    handle.options.share = share;
  }
  return ZARNE_OK;
}

ZARNcode set_option_of(Zarn_easy& handle, ZARNoption option, va_list args) {
  if (option == ZARNOPT_SHARE) return attach_share(handle, va_arg(args, ZARNSH*));
  if (option == ZARNOPT_COOKIELIST) return zarn::apply_cookie_list(handle, va_arg(args, char*));
  // The value is checked first, so that a bad one gets its precise code.
  va_list value;
  va_copy(value, args);
  ZARNcode rc = zarn::set_option(handle.options, option, args);
  if (rc == ZARNE_OK) rc = zarn::refuse_unbuilt_option(handle.options, option, value);
  va_end(value);
  return rc;
}

ZARNcode get_socket(const Zarn_easy& h, ZARNINFO item, zarn_socket_t* out) {
  if (item != ZARNINFO_ACTIVESOCKET) return ZARNE_UNKNOWN_OPTION;
  *out = h.connect_session ? h.connect_session->lease.conn().fd() : ZARN_SOCKET_BAD;
  return ZARNE_OK;
}

// Runs one send or receive of a connect-only session with a transfer
// context for its trace and error message.
template <class Move>
ZARNcode move_bytes(ZARN* handle, size_t* moved, Move move) {
  if (!handle || !moved) return ZARNE_BAD_FUNCTION_ARGUMENT;
  *moved = 0;
  if (handle->performing) return ZARNE_RECURSIVE_API_CALL;
  if (!handle->connect_session) return ZARNE_UNSUPPORTED_PROTOCOL;
  zarn::TransferInfo scratch;
  zarn::Transfer t(handle, handle->options, scratch, handle->caches, handle->pause, nullptr,
                   &handle->waiter);
  ZARNcode rc = move(t, *handle->connect_session, *moved);
  if (rc != ZARNE_OK && rc != ZARNE_AGAIN) handle->last_error = t.error_message();
  return rc;
}

// The exceptions a perform can end with stop here, at the C boundary:
// `performing` is cleared by the perform itself on the way out, so the
// handle can perform again.
ZARNcode perform_catching(Zarn_easy& handle) {
  try {
    return zarn::perform(handle);
  } catch (const std::bad_alloc&) {
    zarn::note_failure(handle, zarn::kOutOfMemory);
    return ZARNE_OUT_OF_MEMORY;
  } catch (...) {
    zarn::note_failure(handle, zarn::kCallbackThrew);
    return ZARNE_CALLBACK_EXCEPTION;
  }
}

void free_handle(ZARN* handle) { zarn::free_handle(*handle); }

}  // namespace

extern "C" {

ZARN_EXTERN ZARN* zarn_easy_init(void) {
  return new (std::nothrow) Zarn_easy();
}

// Parenthesised: the header's argument-widening macro must not apply here.
ZARN_EXTERN ZARNcode(zarn_easy_setopt)(ZARN* handle, ZARNoption option, ...) {
  if (!handle) return ZARNE_BAD_FUNCTION_ARGUMENT;
  // The running transfer reads the options as they were when it started.
  if (handle->performing) return ZARNE_RECURSIVE_API_CALL;
  va_list args;
  va_start(args, option);
  ZARNcode rc;
  try {
    rc = set_option_of(*handle, option, args);
  } catch (const std::bad_alloc&) {
    rc = ZARNE_OUT_OF_MEMORY;
  }
  va_end(args);
  return rc;
}

ZARN_EXTERN ZARNcode zarn_easy_perform(ZARN* handle) {
  if (!handle) return ZARNE_BAD_FUNCTION_ARGUMENT;
  // A handle in a multi is driven by the multi alone.
  if (handle->multi) return ZARNE_BAD_FUNCTION_ARGUMENT;
  const bool nested = handle->performing;
  ZARNcode rc = perform_catching(*handle);
  if (!nested && handle->cleanup_requested) {
    // zarn_easy_cleanup was called from a callback; the transfer has
    // stopped, nothing of it runs any more.
    free_handle(handle);
  }
  return rc;
}

ZARN_EXTERN ZARNcode zarn_easy_getinfo(ZARN* handle, ZARNINFO item, ...) {
  if (!handle) return ZARNE_BAD_FUNCTION_ARGUMENT;
  va_list args;
  va_start(args, item);
  void* out = va_arg(args, void*);
  va_end(args);
  if (!out) return ZARNE_BAD_FUNCTION_ARGUMENT;
  switch (static_cast<int>(item) & ZARNINFO_TYPEMASK) {
    case ZARNINFO_STRING: return get_text(*handle, item, static_cast<char**>(out));
    case ZARNINFO_LONG: return get_long(*handle, item, static_cast<long*>(out));
    case ZARNINFO_DOUBLE: return get_double(*handle, item, static_cast<double*>(out));
    case ZARNINFO_SLIST: return get_list(*handle, item, static_cast<zarn_slist**>(out));
    case ZARNINFO_OFF_T: return get_offset(*handle, item, static_cast<zarn_off_t*>(out));
    case ZARNINFO_SOCKET: return get_socket(*handle, item, static_cast<zarn_socket_t*>(out));
    default: return ZARNE_UNKNOWN_OPTION;
  }
}

ZARN_EXTERN void zarn_easy_cleanup(ZARN* handle) {
  if (!handle) return;
  // A multi still holding the handle lets go of it first, or, from inside
  // its rounds, frees it when the round is over.
  if (handle->multi && !handle->multi->release(*handle)) return;
  if (handle->performing) {
    // From a callback: freeing now would pull the handle from under the
    // transfer. It stops at once instead and is freed when perform returns.
    handle->cleanup_requested = true;
    handle->pause.abandoned = true;
    handle->waiter.wake();
    return;
  }
  free_handle(handle);
}

ZARN_EXTERN void zarn_easy_reset(ZARN* handle) {
  if (!handle) return;
  if (handle->performing) return;  // the running transfer keeps its options
  handle->connect_session.reset();
  // Options and the last transfer's record go; caches (connections, DNS,
  // cookies, TLS sessions) stay, as they are worth keeping. A share object
  // is let go with the options.
  zarn::detach_share(*handle);
  handle->options = zarn::Options{};
  handle->info = zarn::TransferInfo{};
  handle->pause.clear();
  handle->last_error.clear();
}

ZARN_EXTERN ZARNcode zarn_easy_send(ZARN* handle, const void* buffer, size_t length,
                                    size_t* moved) {
  if (!buffer && length > 0) return ZARNE_BAD_FUNCTION_ARGUMENT;
  return move_bytes(handle, moved, [&](zarn::Transfer& t, zarn::ConnectOnlySession& s, size_t& n) {
    return zarn::connect_only_send(t, s, buffer, length, n);
  });
}

ZARN_EXTERN ZARNcode zarn_easy_recv(ZARN* handle, void* buffer, size_t length, size_t* moved) {
  if (!buffer && length > 0) return ZARNE_BAD_FUNCTION_ARGUMENT;
  return move_bytes(handle, moved, [&](zarn::Transfer& t, zarn::ConnectOnlySession& s, size_t& n) {
    return zarn::connect_only_recv(t, s, buffer, length, n);
  });
}

ZARN_EXTERN ZARNcode zarn_easy_pause(ZARN* handle, int bitmask) {
  if (!handle) return ZARNE_BAD_FUNCTION_ARGUMENT;
  handle->pause.recv = (bitmask & ZARNPAUSE_RECV) != 0;
  handle->pause.send = (bitmask & ZARNPAUSE_SEND) != 0;
  handle->active_waiter().wake();
  return ZARNE_OK;
}

}  // extern "C"
