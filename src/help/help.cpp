// Library self-description, the version listing and the crypto-engine list.
#include "help/help.h"

#include <cstdio>

#include "util/utils.h"

namespace zarntool {

// Stays null until get_libzarn_info gets an answer from the library; until then tool_version_info
// prints just its first line.
zarn_version_info_data* zarninfo = nullptr;
int64_t built_in_protos = 0;

namespace {
struct ProtocolBit {
  const char* name;
  int64_t bit;
};
// The row with a null name ends the table; get_libzarn_info stops on it, so it has to stay last.
constexpr ProtocolBit builtin_protocol_table[] = {
    {"dict", 0x200},   {"file", 0x400},     {"ftp", 0x4},       {"ftps", 0x8},
    {"gopher", 0x2000000}, {"http", 0x1},   {"https", 0x2},     {"imap", 0x1000},
    {"imaps", 0x2000}, {"ldap", 0x80},      {"ldaps", 0x100},   {"pop3", 0x4000},
    {"pop3s", 0x8000}, {"rtmp", 0x80000},   {"rtsp", 0x40000},  {"scp", 0x10},
    {"sftp", 0x20},    {"smtp", 0x10000},   {"smtps", 0x20000}, {"telnet", 0x40},
    {"tftp", 0x800},   {nullptr, 0}};

struct FeatureName {
  const char* name;
  int bit;
};
// Listing order of -V; bits the table lacks are never printed.
constexpr FeatureName version_feature_table[] = {
    {"AsynchDNS", ZARN_VERSION_ASYNCHDNS},
    {"Debug", ZARN_VERSION_DEBUG},
    {"TrackMemory", ZARN_VERSION_TRACKMEMORY},
    {"GSS-Negotiate", ZARN_VERSION_GSSNEGOTIATE},
    {"IDN", ZARN_VERSION_IDN},
    {"IPv6", ZARN_VERSION_IPV6},
    {"Largefile", ZARN_VERSION_LARGEFILE},
    {"NTLM", ZARN_VERSION_NTLM},
    {"NTLM_WB", ZARN_VERSION_NTLM_WB},
    {"SPNEGO", ZARN_VERSION_SPNEGO},
    {"SSL", ZARN_VERSION_SSL},
    {"SSPI", ZARN_VERSION_SSPI},
    {"krb4", ZARN_VERSION_KERBEROS4},
    {"libz", ZARN_VERSION_LIBZ},
    {"CharConv", ZARN_VERSION_CONV},
    {"TLS-SRP", ZARN_VERSION_TLSAUTH_SRP},
    {"HTTP2", ZARN_VERSION_HTTP2},
};
// Pins the row count, so a row added or dropped fails the build until this number is changed with
// it.
static_assert(sizeof(version_feature_table) / sizeof(version_feature_table[0]) == 17);
}  // namespace

// Returns 2 when the library gives no data, leaving built_in_protos as it was. A missing protocol
// list is no error: the result is 0 with an empty mask.
int get_libzarn_info() {
  zarninfo = zarn_version_info(ZARN_VERSION_NOW);
  if (!zarninfo) return 2;
  built_in_protos = 0;
  if (!zarninfo->protocols) return 0;
  for (const char* const* proto = zarninfo->protocols; *proto; ++proto) {
    for (const ProtocolBit* entry = builtin_protocol_table; entry->name; ++entry) {
      // Each match adds one bit, so a list of http and https gives 0x1 | 0x2 = 0x3. A protocol the
      // table lacks sets nothing here, though tool_version_info still prints it.
      if (Zarn_raw_equal(*proto, entry->name)) {
        built_in_protos |= entry->bit;
        break;
      }
    }
  }
  return 0;
}

void tool_version_info() {
  printf("zarn %s (%s) %s\n", ZARN_TOOL_VERSION, ZARN_HOST_TRIPLE, zarn_version());
  if (!zarninfo) return;
  if (zarninfo->protocols) {
    printf("Protocols: ");
    for (const char* const* proto = zarninfo->protocols; *proto; ++proto) printf("%s ", *proto);
    puts("");
  }
  if (zarninfo->features) {
    printf("Features: ");
    for (const FeatureName& feature : version_feature_table) {
      if (zarninfo->features & feature.bit) printf("%s ", feature.name);
    }
    puts("");
  }
}

void tool_list_engines(ZARN* handle) {
  zarn_slist* engines = nullptr;
  zarn_easy_getinfo(handle, ZARNINFO_SSL_ENGINES, &engines);
  puts("Build-time engines:");
  if (!engines) {
    puts("  <none>");
  } else {
    for (const zarn_slist* engine = engines; engine; engine = engine->next)
      printf("  %s\n", engine->data);
  }
  zarn_slist_free_all(engines);
}

}  // namespace zarntool
