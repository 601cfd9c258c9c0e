/*
 * Works out local names from URLs and remote names from local files by plain string searching, and
 * tells what an upload reads and whether a body is expected. Both name functions search for the
 * last slash after the scheme, so the slashes of "://" are not taken for a path. clean_getout
 * empties the URL entry list of one settings record.
 */
#include "core/naming.h"

#include <cstring>

#include "util/utils.h"

namespace zarntool {

namespace {

// Index of the URL's last slash after the scheme separator, or npos.
size_t last_path_slash(const std::string& url) {
  size_t separator = url.find("://");
  size_t path_start = separator == std::string::npos ? 0 : separator + 3;
  size_t slash = url.rfind('/');
  if (slash == std::string::npos || slash < path_start) return std::string::npos;
  return slash;
}

bool starts_with_nocase(const std::string& text, const char* prefix) {
  return Zarn_raw_nequal(text.c_str(), prefix, strlen(prefix)) != 0;
}

}  // namespace

int get_url_file_name(OptString& name, const std::string& url) {
  name.reset();
  size_t slash = last_path_slash(url);
  if (slash == std::string::npos || slash + 1 == url.size()) return 0;
  name = url.substr(slash + 1);
  return 0;
}

bool add_file_name_to_url(ZARN* handle, std::string& url, const std::string& file_name) {
  size_t slash = last_path_slash(url);
  if (slash != std::string::npos && slash + 1 < url.size()) return true;

  size_t base_start = file_name.rfind('/');
  std::string base = base_start == std::string::npos ? file_name : file_name.substr(base_start + 1);
  size_t backslash = base.rfind('\\');
  if (backslash != std::string::npos) base.erase(0, backslash + 1);

  // Encoding comes before the URL is changed, so a failure leaves it as it was.
  char* encoded = zarn_easy_escape(handle, base.c_str(), 0);
  if (!encoded) return false;
  if (slash == std::string::npos) url += '/';
  url += encoded;
  zarn_free(encoded);
  return true;
}

int stdin_upload(const std::string& file_name) {
  return zarn_strequal(file_name.c_str(), "-") || zarn_strequal(file_name.c_str(), ".") ? 1 : 0;
}

int output_expected(const std::string& url, const OptString& upload_file) {
  if (!upload_file) return 1;
  return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://") ? 1 : 0;
}

void clean_getout(TransferSettings& settings) {
  // Unlink iteratively so a long entry list cannot recurse deeply.
  std::unique_ptr<Getout> entry = std::move(settings.url_entries);
  while (entry) entry = std::move(entry->next);
  // These still point into the list just freed, so they must be cleared before the next placement.
  settings.url_entries_last = nullptr;
  settings.url_cursor = nullptr;
  settings.output_cursor = nullptr;
  settings.url_resume = {};
  settings.output_resume = {};
}

}  // namespace zarntool
