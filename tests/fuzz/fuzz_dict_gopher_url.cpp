// Any URL path through the DICT and GOPHER request builders: a command or
// request line never carries a line break of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/dict/command.h"
#include "proto/gopher/selector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string out, error;
  if (zarn::dict::command_for_path(path, out, error) == ZARNE_OK &&
      out.find_first_of("\r\n") != std::string::npos) {
    __builtin_trap();
  }
  size_t question = path.find('?');
  std::string_view query = question == std::string_view::npos ? "" : path.substr(question + 1);
  if (zarn::gopher::request_line(path.substr(0, question), question != std::string_view::npos,
                                 query, out, error) == ZARNE_OK &&
      out.find_first_of("\r\n") != out.size() - 2) {
    __builtin_trap();
  }
  zarn::dict::ReplyReader reader;
  reader.line(path);
  return 0;
}
