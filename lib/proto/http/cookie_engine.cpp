#include "proto/http/cookie_engine.h"

#include <cstdio>
#include <ctime>

#include "core/transfer.h"
#include "cookie/cookies.h"

namespace zarn::http {

namespace {

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

CookieStore* cookie_engine(Transfer& t, CacheAccess& access) {
  const Options& o = t.opts;
  // Sharing cookies turns the engine on: that is what the share is for.
  bool wanted = o.cookiefile || o.cookiejar || access.shared() || access.find<CookieStore>();
  if (!wanted) return nullptr;
  auto& store = access.get<CookieStore>();
  if (o.cookiefile && !store.loaded_files.count(*o.cookiefile)) {
    store.loaded_files.insert(*o.cookiefile);
    std::string error;
    if (store.load(*o.cookiefile, error) != ZARNE_OK)
      t.infof("cookies from %s not read: %s", o.cookiefile->c_str(), error.c_str());
    // A new session starts without the session cookies of earlier ones.
    if (o.cookiesession) store.drop_session_cookies();
  }
  return &store;
}

std::string cookie_header_value(Transfer& t, std::string_view host, std::string_view path,
                                bool secure, bool with_user_cookie) {
  std::string value;
  {
    CacheAccess access = t.shared_caches(ShareKind::cookies);
    if (CookieStore* store = cookie_engine(t, access))
      value = store->header_for(host, path, secure, now_seconds());
  }
  if (with_user_cookie && t.opts.cookie && !t.opts.cookie->empty()) {
    if (!value.empty()) value += "; ";
    value += *t.opts.cookie;
  }
  return value;
}

void take_set_cookie(Transfer& t, std::string_view value, std::string_view host,
                     std::string_view path) {
  bool refused;
  {
    CacheAccess access = t.shared_caches(ShareKind::cookies);
    CookieStore* store = cookie_engine(t, access);
    if (!store) return;
    refused = !store->set_from_header(value, host, path, now_seconds());
  }
  // Reported outside the lock: the debug function is the caller's.
  if (refused)
    t.infof("cookie refused: %.*s", static_cast<int>(value.size()), value.data());
}

}  // namespace zarn::http
