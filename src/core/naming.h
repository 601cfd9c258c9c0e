// How URLs and local file names relate: -O names, upload names, and the
// tests whether an upload reads standard input or expects a response body.
#pragma once

#include <string>

#include "core/settings.h"

namespace zarntool {

// The text after the URL's last slash, unchanged; absent when the URL ends
// in a slash or has no path. Returns 0 (27 when memory runs out).
int get_url_file_name(OptString& name, const std::string& url);
// `url` with the URL-encoded base name of `file_name` appended when the URL
// names no remote file. False when the library cannot encode the name.
bool add_file_name_to_url(ZARN* handle, std::string& url, const std::string& file_name);
int stdin_upload(const std::string& file_name);
int output_expected(const std::string& url, const OptString& upload_file);
void clean_getout(TransferSettings& settings);

}  // namespace zarntool
