// Process-wide set-up and the library's description of itself.
#include <ares.h>
#include <nghttp2/nghttp2.h>
#include <openssl/opensslv.h>
#include <zlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/features.h"
#include "easy/registry.h"

#ifndef ZARN_HOST_TRIPLE
#define ZARN_HOST_TRIPLE "unknown"
#endif

namespace {

// Global init is reference counted: only the first init and the last
// cleanup do work.
std::mutex init_lock;
int init_count = 0;

std::string build_version_text() {
  std::string text = "libzarn/" LIBZARN_VERSION;
  // OpenSSL too is loaded on first use (see util/openssl_api.h).
  text += " OpenSSL/" OPENSSL_VERSION_STR;
  text += " zlib/";
  text += zlibVersion();
  // brotli, zstd, libidn2, libpsl, libssh2, libldap and librtmp are loaded
  // on first use; naming them must not load them, so their versions are the
  // ones built against.
  text += " brotli/" ZARN_BROTLI_VERSION " zstd/" ZARN_ZSTD_VERSION;
  text += " c-ares/";
  text += ares_version(nullptr);
  text += " nghttp2/";
  text += nghttp2_version(0)->version_str;
  text += " libidn2/" ZARN_IDN2_VERSION " libpsl/" ZARN_PSL_VERSION;
  text += " libssh2/" ZARN_LIBSSH2_VERSION;
  text += " OpenLDAP/" ZARN_LDAP_VERSION " librtmp/" ZARN_RTMP_VERSION;
  return text;
}

struct VersionRecord {
  std::string ssl_text;
  std::string ares_text;
  std::string idn_text;
  std::vector<const char*> protocols;
  zarn_version_info_data data{};

  VersionRecord() {
    ssl_text = "OpenSSL/" OPENSSL_VERSION_STR;
    int ares_num = 0;
    ares_text = ares_version(&ares_num);
    idn_text = ZARN_IDN2_VERSION;
    int features = zarn::kBuildFeatures;
    for (const zarn::ProtocolHandler* const* h = zarn::builtin_handlers(); *h; ++h) {
      protocols.push_back((*h)->scheme);
      if ((*h)->protocol_bit == ZARNPROTO_HTTPS) features |= ZARN_VERSION_SSL;
    }
    protocols.push_back(nullptr);

    data.age = ZARN_VERSION_NOW;
    data.version = LIBZARN_VERSION;
    data.version_num = LIBZARN_VERSION_NUM;
    data.host = ZARN_HOST_TRIPLE;
    data.features = features;
    data.ssl_version = ssl_text.c_str();
    data.ssl_version_num = static_cast<long>(OPENSSL_VERSION_NUMBER);
    data.libz_version = zlibVersion();
    data.protocols = protocols.data();
    data.ares = ares_text.c_str();
    data.ares_num = ares_num;
    data.libidn = (features & ZARN_VERSION_IDN) ? idn_text.c_str() : nullptr;
    data.iconv_ver_num = 0;
    data.libssh_version = "libssh2/" ZARN_LIBSSH2_VERSION;
  }
};

}  // namespace

extern "C" {

ZARN_EXTERN ZARNcode zarn_global_init(long flags) {
  std::lock_guard<std::mutex> guard(init_lock);
  if (init_count++ > 0) return ZARNE_OK;
  // OpenSSL 3 initialises itself, thread-safely, the first time TLS or a
  // hash is used; doing it here would cost every run that never touches TLS
  // about 2 MiB of memory and a share of its start-up time.
  (void)flags;
  if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
    init_count = 0;
    return ZARNE_FAILED_INIT;
  }
  return ZARNE_OK;
}

ZARN_EXTERN void zarn_global_cleanup(void) {
  std::lock_guard<std::mutex> guard(init_lock);
  if (init_count == 0 || --init_count > 0) return;
  ares_library_cleanup();
}

ZARN_EXTERN char* zarn_version(void) {
  static const std::string text = build_version_text();
  return const_cast<char*>(text.c_str());
}

ZARN_EXTERN zarn_version_info_data* zarn_version_info(int) {
  static VersionRecord record;
  return &record.data;
}

}  // extern "C"
