/*
 * Writes the options of a request as text pairs and checks the server's acknowledgement against
 * the same AskedOptions, filling Granted with the values that apply.
 */
#include "proto/tftp/negotiation.h"

#include <charconv>

namespace zarn::tftp {

namespace {

bool parse_number(const std::string& text, int64_t& out) {
  // The whole text must be one non-negative number that fits 64 bits: "", "512x" and "-1" all
  // fail.
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

OptionList request_options(const AskedOptions& asked) {
  OptionList options;
  if (asked.blksize) options.emplace_back("blksize", std::to_string(asked.blksize));
  // Tests for presence, not value, so a size of 0 is still sent.
  if (asked.tsize) options.emplace_back("tsize", std::to_string(*asked.tsize));
  if (asked.timeout_s) options.emplace_back("timeout", std::to_string(asked.timeout_s));
  return options;
}

bool accept_oack(const AskedOptions& asked, const OptionList& oack, Granted& out,
                 std::string& reason) {
  // Options the server leaves out keep their defaults. On failure `out` may be partly filled.
  out = Granted{};
  for (const auto& [name, value] : oack) {
    int64_t number = 0;
    if (!parse_number(value, number)) {
      reason = "option " + name + " has a malformed value";
      return false;
    }
    if (name == "blksize" && asked.blksize) {
      // The server may lower the block size but not raise it: if 1428 was asked, 1024 is accepted
      // and 1429 is refused.
      if (number < static_cast<int64_t>(kMinBlockSize) ||
          number > static_cast<int64_t>(asked.blksize)) {
        reason = "blksize " + value + " is outside what was asked";
        return false;
      }
      out.blksize = static_cast<size_t>(number);
    } else if (name == "tsize" && asked.tsize) {
      out.tsize = number;
    } else if (name == "timeout" && asked.timeout_s) {
      if (number < 1 || number > 255) {
        reason = "timeout " + value + " is out of range";
        return false;
      }
    } else {
      reason = "option " + name + " was not asked for";
      return false;
    }
  }
  return true;
}

}  // namespace zarn::tftp
