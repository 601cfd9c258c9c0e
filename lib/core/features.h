// What this build can really do, as zarn_version_info reports it. Each module
// turns its own constant on once its feature works end to end; the SSL bit is
// derived from the registry (an https handler present), not set here.
#pragma once

#include <zarn/zarn.h>

namespace zarn {

// Always true of this library: IPv6 sockets, 64-bit offsets, zlib linked.
inline constexpr int kFeatureIpv6 = ZARN_VERSION_IPV6;
inline constexpr int kFeatureLargefile = ZARN_VERSION_LARGEFILE;
inline constexpr int kFeatureLibz = ZARN_VERSION_LIBZ;

// Turned on by the modules that provide them (set to the ZARN_VERSION_* bit).
inline constexpr int kFeatureAsynchDns = ZARN_VERSION_ASYNCHDNS;  // resolver on c-ares
inline constexpr int kFeatureIdn = ZARN_VERSION_IDN;  // host names through libidn2
inline constexpr int kFeatureHttp2 = ZARN_VERSION_HTTP2;  // HTTP/2 over nghttp2
inline constexpr int kFeatureNtlm = ZARN_VERSION_NTLM;  // NTLMv2 through the HTTP engine
inline constexpr int kFeatureGssNegotiate = ZARN_VERSION_GSSNEGOTIATE;
inline constexpr int kFeatureSpnego = ZARN_VERSION_SPNEGO;
inline constexpr int kFeatureTlsAuthSrp = ZARN_VERSION_TLSAUTH_SRP;  // OpenSSL SRP
inline constexpr int kFeatureBrotli = ZARN_VERSION_BROTLI;  // br decoding, libbrotlidec on first use
inline constexpr int kFeatureZstd = ZARN_VERSION_ZSTD;  // zstd decoding, libzstd on first use

inline constexpr int kBuildFeatures = kFeatureIpv6 | kFeatureLargefile | kFeatureLibz |
                                      kFeatureAsynchDns | kFeatureIdn | kFeatureHttp2 |
                                      kFeatureNtlm | kFeatureGssNegotiate | kFeatureSpnego |
                                      kFeatureTlsAuthSrp | kFeatureBrotli | kFeatureZstd;

}  // namespace zarn
