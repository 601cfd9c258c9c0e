#include "api/cookie_list.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "cookie/cookies.h"
#include "easy/easy.h"

namespace zarn {

namespace {

bool is_command(std::string_view text, std::string_view command) {
  if (text.size() != command.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != command[i]) return false;
  }
  return true;
}

// No transfer is running to report to: the handle's error stream it is.
ZARNcode complain(const Options& o, ZARNcode code, const std::string& error) {
  FILE* err = o.stderr_stream ? o.stderr_stream : stderr;
  fprintf(err, "libzarn: %s\n", error.c_str());
  return code;
}

ZARNcode reload_cookie_file(Zarn_easy& handle, cookie::CookieStore& store) {
  const Options& o = handle.options;
  if (!o.cookiefile) return ZARNE_OK;
  store.loaded_files.insert(*o.cookiefile);
  std::string error;
  ZARNcode rc = store.load(*o.cookiefile, error);
  return rc == ZARNE_OK ? rc : complain(o, rc, error);
}

// The jar is written even when no cookie was ever stored: the caller named
// it. A failure goes to the error buffer, so that a program learns why.
ZARNcode flush_cookie_jar(Zarn_easy& handle) {
  const Options& o = handle.options;
  if (!o.cookiejar) return ZARNE_OK;
  std::string error;
  ZARNcode rc;
  {
    CacheAccess cookies = handle_caches(handle, ShareKind::cookies);
    const auto& store = cookies.get<cookie::CookieStore>();
    rc = store.save(*o.cookiejar, static_cast<int64_t>(time(nullptr)), error);
  }
  if (rc != ZARNE_OK) {
    handle.last_error = error;
    if (o.error_buffer) snprintf(o.error_buffer, ZARN_ERROR_SIZE, "%s", error.c_str());
  }
  return rc;
}

}  // namespace

ZARNcode apply_cookie_list(Zarn_easy& handle, const char* text) {
  if (!text) return ZARNE_OK;
  std::string_view line(text);
  if (is_command(line, "FLUSH")) return flush_cookie_jar(handle);
  // Every other command or line turns the cookie engine on.
  CacheAccess cookies = handle_caches(handle, ShareKind::cookies);
  auto& store = cookies.get<cookie::CookieStore>();
  if (is_command(line, "ALL")) {
    store.clear();
  } else if (is_command(line, "SESS")) {
    store.drop_session_cookies();
  } else if (is_command(line, "RELOAD")) {
    return reload_cookie_file(handle, store);
  } else if (!store.take_line(line, static_cast<int64_t>(time(nullptr)))) {
    return ZARNE_BAD_FUNCTION_ARGUMENT;
  }
  return ZARNE_OK;
}

}  // namespace zarn
