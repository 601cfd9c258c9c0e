// The perform pipeline: parse the URL, pick and check the protocol handler,
// run it, follow redirects, record what happened.
#include <cstdio>
#include <optional>

#include "easy/easy.h"
#include "easy/registry.h"
#include "core/progress.h"
#include "core/transfer.h"
#include "cookie/cookies.h"
#include "proto/http/hsts.h"
#include "util/url.h"

namespace zarn {

namespace {

bool same_origin(const Url& a, const ProtocolHandler* ha, const Url& b,
                 const ProtocolHandler* hb) {
  int port_a = a.effective_port(ha ? ha->default_port : 0);
  int port_b = b.effective_port(hb ? hb->default_port : 0);
  return a.scheme == b.scheme && a.host == b.host && port_a == port_b;
}

ZARNcode pick_handler(Transfer& t, const ProtocolHandler*& handler) {
  handler = find_handler(t.url.scheme);
  long allowed = t.opts.protocols;
  if (t.round > 0) allowed &= t.opts.redir_protocols;
  if (!handler || !(handler->protocol_bit & allowed)) {
    return t.failf(ZARNE_UNSUPPORTED_PROTOCOL,
                   "Protocol \"%s\" not supported or disabled in libzarn", t.url.scheme.c_str());
  }
  return ZARNE_OK;
}

// Moves the transfer to the redirect target; the caller has checked the
// limits. A new URL to the same origin keeps the credentials of the old one.
ZARNcode take_redirect(Transfer& t, const std::string& target, const Url& first,
                       const ProtocolHandler* first_handler) {
  Url next;
  std::string why;
  if (parse_url(target, next, why) != ZARNE_OK) {
    return t.failf(ZARNE_URL_MALFORMAT, "Redirect to a malformed URL: %s", why.c_str());
  }
  const ProtocolHandler* next_handler = find_handler(next.scheme);
  const ProtocolHandler* current_handler = find_handler(t.url.scheme);
  if (!next.has_user && same_origin(next, next_handler, t.url, current_handler)) {
    next.user = t.url.user;
    next.password = t.url.password;
    next.has_user = t.url.has_user;
    next.has_password = t.url.has_password;
  }
  t.redirect.other_host = !same_origin(next, next_handler, first, first_handler);
  t.infof("Issue another request to this URL: '%s'", target.c_str());
  t.url = std::move(next);
  ++t.round;
  t.info.redirect_count = t.round;
  t.info.redirect_time = std::chrono::duration<double>(Clock::now() - t.started).count();
  return ZARNE_OK;
}

ZARNcode run(Transfer& t) {
  if (!t.opts.url || t.opts.url->empty()) return t.failf(ZARNE_URL_MALFORMAT, "No URL set");
  std::string why;
  if (parse_url(*t.opts.url, t.url, why) != ZARNE_OK) {
    return t.failf(ZARNE_URL_MALFORMAT, "%s", why.c_str());
  }
  // Kept from the first redirect on: most transfers never need it.
  std::optional<Url> first;
  const ProtocolHandler* first_handler = nullptr;
  for (;;) {
    const ProtocolHandler* handler = nullptr;
    http::apply_hsts(t, t.url);
    t.info.effective_url = t.url.str();
    if (ZARNcode rc = pick_handler(t, handler)) return rc;
    if (t.round == 0) first_handler = handler;

    if (t.opts.connect_only) return connect_only(t, *handler, t.handle->connect_session);
    t.redirect.location.clear();
    t.redirect.status = 0;
    if (ZARNcode rc = handler->perform(*handler, t)) return rc;
    if (t.redirect.location.empty()) return ZARNE_OK;

    std::string target = resolve_reference(t.url.str(), t.redirect.location);
    if (!t.opts.followlocation) {
      t.info.redirect_url = target;
      t.info.has_redirect_url = true;
      return ZARNE_OK;
    }
    if (t.opts.maxredirs >= 0 && t.round >= t.opts.maxredirs) {
      return t.failf(ZARNE_TOO_MANY_REDIRECTS, "Maximum (%ld) redirects followed",
                     t.opts.maxredirs);
    }
    if (!first) first = t.url;
    if (ZARNcode rc = take_redirect(t, target, *first, first_handler)) return rc;
  }
}

}  // namespace

namespace {

// Clears `performing` however the perform ends, a callback's exception too.
class PerformingScope {
 public:
  explicit PerformingScope(Zarn_easy& handle) : handle_(handle) { handle_.performing = true; }
  ~PerformingScope() { handle_.performing = false; }
  PerformingScope(const PerformingScope&) = delete;
  PerformingScope& operator=(const PerformingScope&) = delete;

 private:
  Zarn_easy& handle_;
};

}  // namespace

ZARNcode perform(Zarn_easy& handle) {
  if (handle.performing) return ZARNE_RECURSIVE_API_CALL;
  PerformingScope scope(handle);
  handle.connect_session.reset();
  handle.info = TransferInfo{};
  handle.last_error.clear();
  handle.pause.clear();
  // POSTFIELDS data was copied when it was set; the caller's pointer is not
  // promised to live past this perform.
  handle.options.postfields_source = nullptr;
  if (handle.options.error_buffer) handle.options.error_buffer[0] = '\0';

  std::optional<ProgressMeter> meter;
  if (!handle.options.noprogress && !handle.options.xferinfo_function) {
    meter.emplace(handle.options.stderr_stream ? handle.options.stderr_stream : stderr);
  }
  ZARNcode rc;
  {
    Transfer t(&handle, handle.options, handle.info, handle.caches, handle.pause,
               meter ? &*meter : nullptr, &handle.active_waiter());
    if (handle.shared_connections) t.share_connections(*handle.shared_connections);
    rc = run(t);
    t.finish();
    handle.last_error = t.error_message();
  }
  return rc;
}

CacheAccess handle_caches(Zarn_easy& handle, ShareKind kind) {
  Zarn_share* share = handle.options.share;
  if (share && share->shares(kind)) return CacheAccess(*share, kind, &handle);
  return CacheAccess(handle.caches);
}

void close_handle(Zarn_easy& handle) {
  if (handle.cleanup_requested) {
    // Cleaned up from inside a callback: the caller's functions, error
    // buffer and stream may be gone already.
    handle.options.verbose = false;
    handle.options.debug_function = nullptr;
    handle.options.error_buffer = nullptr;
    handle.options.stderr_stream = nullptr;
  }
  // A named HSTS file (and below, a named jar) is written even when no
  // transfer ever used it.
  if (handle.options.hsts_file) handle.caches.get<http::HstsCache>();
  // The goodbyes must not call the caller's progress function any more.
  // The handle goes right after, so its options change in place: a copy
  // would hold a large POST body twice.
  handle.options.noprogress = true;
  handle.options.xferinfo_function = nullptr;
  handle.options.postfields.reset();
  TransferInfo scratch;
  Transfer t(&handle, handle.options, scratch, handle.caches, handle.pause, nullptr,
             &handle.waiter);
  {
    // The jar holds every cookie of the store, a share's too. Only the
    // cookie store of a share closes with each handle; its connections and
    // the rest stay for the others until the share itself goes.
    CacheAccess cookies = handle_caches(handle, ShareKind::cookies);
    if (handle.options.cookiejar) cookies.get<cookie::CookieStore>();
    if (cookies.shared()) cookies.caches().close_all(t);
  }
  handle.caches.close_all(t);
}

void detach_share(Zarn_easy& handle) {
  if (!handle.options.share) return;
  --handle.options.share->attached;
  handle.options.share = nullptr;
}

void free_handle(Zarn_easy& handle) {
  close_handle(handle);
  detach_share(handle);
  delete &handle;
}

void note_failure(Zarn_easy& handle, const char* why) {
  handle.last_error = why;
  if (handle.options.error_buffer)
    snprintf(handle.options.error_buffer, ZARN_ERROR_SIZE, "%s", why);
}

}  // namespace zarn
