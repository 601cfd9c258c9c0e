// Foundation stub of the information texts. The help work replaces this file.
#include "help/help.h"

#include <cstdio>

#include "util/utils.h"

namespace zarntool {

zarn_version_info_data* zarninfo = nullptr;
int64_t built_in_protos = 0;

namespace {
struct ProtocolBit {
  const char* name;
  int64_t bit;
};
constexpr ProtocolBit builtin_protocol_table[] = {
    {"dict", 0x200},   {"file", 0x400},     {"ftp", 0x4},       {"ftps", 0x8},
    {"gopher", 0x2000000}, {"http", 0x1},   {"https", 0x2},     {"imap", 0x1000},
    {"imaps", 0x2000}, {"ldap", 0x80},      {"ldaps", 0x100},   {"pop3", 0x4000},
    {"pop3s", 0x8000}, {"rtmp", 0x80000},   {"rtsp", 0x40000},  {"scp", 0x10},
    {"sftp", 0x20},    {"smtp", 0x10000},   {"smtps", 0x20000}, {"telnet", 0x40},
    {"tftp", 0x800},   {nullptr, 0}};
}  // namespace

int get_libzarn_info() {
  zarninfo = zarn_version_info(ZARN_VERSION_NOW);
  if (!zarninfo) return 2;
  built_in_protos = 0;
  if (!zarninfo->protocols) return 0;
  for (const char* const* proto = zarninfo->protocols; *proto; ++proto) {
    for (const ProtocolBit* entry = builtin_protocol_table; entry->name; ++entry) {
      if (Zarn_raw_equal(*proto, entry->name)) {
        built_in_protos |= entry->bit;
        break;
      }
    }
  }
  return 0;
}

void tool_help() { puts("Usage: zarn [options...] <url>"); }
void hugehelp() {}
void tool_version_info() { printf("zarn %s (%s) %s\n", ZARN_TOOL_VERSION, ZARN_HOST_TRIPLE, zarn_version()); }
void tool_list_engines(ZARN*) { puts("Build-time engines:\n  <none>"); }

}  // namespace zarntool
