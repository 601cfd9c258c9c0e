// Response header lines: copied to the --dump-header stream, and with -J
// the first usable Content-Disposition file name becomes the output name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "transfer/outstream.h"

namespace zarntool {

struct HeaderCallbackData {
  OutStream* body = nullptr;
  OutStream* header_dump = nullptr;
  bool take_name_from_header = false;
  // Kept only when the write-out asks for a header: the lines of the
  // latest response head, its status line first.
  bool keep_headers = false;
  std::vector<std::string> last_response;
};

size_t tool_header_cb(char* data, size_t size, size_t count, void* user);
// The file name in the text after "filename=": quotes honoured, directory
// parts removed. None when the name would end in a separator.
std::optional<std::string> parse_disposition_name(const char* text, size_t length);
// "zarn: Saved to filename '%s'" once a header-named file has been created.
void report_saved_name(const OutStream& body);

}  // namespace zarntool
