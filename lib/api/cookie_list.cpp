#include "api/cookie_list.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "easy/easy.h"
#include "proto/http/cookie_engine.h"
#include "proto/http/cookies.h"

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

ZARNcode reload_cookie_file(Zarn_easy& handle, http::CookieStore& store) {
  const Options& o = handle.options;
  if (!o.cookiefile) return ZARNE_OK;
  store.loaded_files.insert(*o.cookiefile);
  std::string error;
  if (store.load(*o.cookiefile, error) == ZARNE_OK) return ZARNE_OK;
  FILE* err = o.stderr_stream ? o.stderr_stream : stderr;
  fprintf(err, "libzarn: %s\n", error.c_str());
  return ZARNE_READ_ERROR;
}

}  // namespace

ZARNcode apply_cookie_list(Zarn_easy& handle, const char* text) {
  if (!text) return ZARNE_OK;
  std::string_view line(text);
  if (is_command(line, "FLUSH")) {
    http::save_cookie_jar(handle);
    return ZARNE_OK;
  }
  // Every other command or line turns the cookie engine on.
  auto& store = Caches::slot<http::CookieStore>(handle.caches.cookies);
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
