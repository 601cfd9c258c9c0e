// International host names: the ASCII (punycode) form used on the wire.
#pragma once

#include <string>

namespace zarn::net {

// Converts `host` to its ASCII form; plain ASCII names come back unchanged.
// Returns false with `error` set when the name is not a valid IDN.
bool host_to_ascii(const std::string& host, std::string& out, std::string& error);

}  // namespace zarn::net
