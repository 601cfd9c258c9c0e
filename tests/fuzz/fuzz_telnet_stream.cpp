// Any server byte stream through the TELNET session, whole and byte by
// byte: both ways must give the same data and the same answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/telnet/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn::telnet;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Settings settings;
  settings.terminal_type = "vt100";
  settings.display = "h:0";
  settings.environment = {{"USER", "u"}, {"X", "\xff\1"}};
  Session whole(settings), split(settings);
  std::string data_whole, reply_whole, data_split, reply_split;
  whole.receive(bytes, data_whole, reply_whole);
  for (char c : bytes) split.receive(std::string_view(&c, 1), data_split, reply_split);
  if (data_whole != data_split || reply_whole != reply_split) __builtin_trap();
  return 0;
}
