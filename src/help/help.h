// Usage text, manual, version listing and engine list.
#pragma once

#include <zarn/zarn.h>

#include <cstdint>
#include <span>

namespace zarntool {

extern zarn_version_info_data* zarninfo;
extern int64_t built_in_protos;

int get_libzarn_info();
void tool_help();
// The rows of the usage text, without line ends (one entry holds two rows).
std::span<const char* const> usage_lines();
void hugehelp();
void tool_version_info();
void tool_list_engines(ZARN* handle);

}  // namespace zarntool
