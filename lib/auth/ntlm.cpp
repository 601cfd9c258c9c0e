/*
 * Builds and reads the three NTLM messages and computes the NTLMv2 and LMv2 responses in them.
 * ntlm_negotiate_message opens the exchange, ntlm_parse_challenge extracts the server's challenge,
 * target info and timestamp, and ntlm_authenticate_message turns these and the login into the
 * final message. The password passes through UTF-16LE, MD4 and HMAC-MD5 to a key that both
 * responses share. Integers are little-endian on the wire, and messages enter and leave as base64.
 * No state is kept here, so the caller carries the NtlmChallenge from one step to the next.
 */
#include "auth/ntlm.h"

#include "util/base64.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <memory>
#include "util/openssl_calls.h"  // last: routes OpenSSL calls through the lazy table

namespace zarn::auth {

namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Flag bits that are ORed into one 32-bit field. The opening message sets six of them, which gives
// 0x00088207.
constexpr uint32_t kNegotiateUnicode = 0x00000001;
constexpr uint32_t kNegotiateOem = 0x00000002;
constexpr uint32_t kRequestTarget = 0x00000004;
constexpr uint32_t kNegotiateNtlm = 0x00000200;
constexpr uint32_t kNegotiateAlwaysSign = 0x00008000;
constexpr uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
constexpr uint32_t kNegotiateTargetInfo = 0x00800000;

constexpr uint16_t kAvEol = 0;
constexpr uint16_t kAvTimestamp = 7;

// Seconds between 1601-01-01 (Windows time) and 1970-01-01.
constexpr uint64_t kEpochDifference = 11644473600ULL;

// Low byte first: 0x1234 is stored as 34 12. The wider versions below follow the same order.
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The get functions do no bounds check; callers must have made sure that at + 1, or at + 3 for
// get32, lies inside `in`.
uint16_t get16(const Bytes& in, size_t at) { return static_cast<uint16_t>(in[at] | (in[at + 1] << 8)); }
uint32_t get32(const Bytes& in, size_t at) {
  return static_cast<uint32_t>(in[at]) | (static_cast<uint32_t>(in[at + 1]) << 8) |
         (static_cast<uint32_t>(in[at + 2]) << 16) | (static_cast<uint32_t>(in[at + 3]) << 24);
}

std::string base64_encode(const Bytes& data) { return zarn::base64_encode(data.data(), data.size()); }

// Trailing blanks and line ends are removed before decoding. `out` is left unchanged when decoding
// fails.
bool base64_decode(std::string_view text, Bytes& out) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  std::vector<unsigned char> bytes;
  if (!zarn::base64_decode(text, bytes)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

// A small MD4 (RFC 1320), for OpenSSL builds without the legacy provider.
Bytes local_md4(const Bytes& data) {
  auto F = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  auto rotl = [](uint32_t v, int s) { return (v << s) | (v >> (32 - s)); };
  Bytes msg = data;
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the bit count in 8 bytes. A 3-byte
  // input fills one 64-byte block; a 56-byte input needs two, as the count no longer fits in the
  // first.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  put64(msg, bits);
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
  for (size_t block = 0; block < msg.size(); block += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = get32(msg, block + 4 * i);
    uint32_t aa = a, bb = b, cc = c, dd = d;
    static const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    // Each step computes one word and then shifts the four variables by one role, so a single loop
    // body serves all 16 steps. The next two rounds differ in mixing function, word order, added
    // constant and rotations.
    for (int i = 0; i < 16; ++i) {
      uint32_t t = a + F(b, c, d) + x[i];
      a = d; d = c; c = b; b = rotl(t, r1[i % 4]);
    }
    static const int order2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; ++i) {
      uint32_t t = a + G(b, c, d) + x[order2[i]] + 0x5a827999;
      a = d; d = c; c = b; b = rotl(t, r2[i % 4]);
    }
    static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      uint32_t t = a + H(b, c, d) + x[order3[i]] + 0x6ed9eba1;
      a = d; d = c; c = b; b = rotl(t, r3[i % 4]);
    }
    // Adding the values saved at the start of the block chains it to the previous ones; the
    // unsigned sums wrap modulo 2^32 as MD4 requires.
    a += aa; b += bb; c += cc; d += dd;
  }
  Bytes out;
  put32(out, a);
  put32(out, b);
  put32(out, c);
  put32(out, d);
  return out;
}

struct LibCtxDeleter {
  void operator()(OSSL_LIB_CTX* ctx) const { OSSL_LIB_CTX_free(ctx); }
};
struct ProviderDeleter {
  void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
};
struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// Changes a to z only and leaves the bytes of multi-byte UTF-8 characters as they are, whatever
// the locale.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

// Tries OpenSSL first and falls back to local_md4 when the context, the provider, the algorithm or
// the hash itself is unavailable, so callers always get a digest.
Bytes ntlm_md4(const Bytes& data) {
  // MD4 lives in OpenSSL's legacy provider; load it into a private library
  // context so the process's default context stays as the application set it.
  std::unique_ptr<OSSL_LIB_CTX, LibCtxDeleter> ctx(OSSL_LIB_CTX_new());
  if (ctx) {
    // Declaration order matters: locals are destroyed in reverse, so the digest goes before its
    // provider and the provider before the library context.
    std::unique_ptr<OSSL_PROVIDER, ProviderDeleter> legacy(OSSL_PROVIDER_load(ctx.get(), "legacy"));
    std::unique_ptr<EVP_MD, MdDeleter> md(legacy ? EVP_MD_fetch(ctx.get(), "MD4", nullptr) : nullptr);
    if (md) {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (EVP_Digest(data.data(), data.size(), out, &length, md.get(), nullptr) == 1)
        return Bytes(out, out + length);
    }
  }
  return local_md4(data);
}

Bytes ntlm_hmac_md5(const Bytes& key, const Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &length);
  return Bytes(out, out + length);
}

// Decodes one UTF-8 sequence at `i`; a malformed byte stands for itself
// (Latin-1), so no input is ever dropped.
static uint32_t next_code_point(std::string_view text, size_t& i) {
  uint32_t lead = static_cast<uint8_t>(text[i]);
  // The lead byte tells how many bytes follow: C3 A9 has one, and 3 shifted left by 6 plus 0x29
  // gives U+00E9. A plain ASCII byte, a stray continuation byte or a sequence cut off by the end
  // is returned as it stands.
  size_t extra = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
  if (extra == 0 || i + extra >= text.size()) {
    ++i;
    return lead;
  }
  uint32_t value = lead & (0x3fu >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    uint8_t c = static_cast<uint8_t>(text[i + k]);
    if ((c & 0xc0) != 0x80) {
      // Only the lead byte is consumed here, so the byte that broke the sequence is decoded on its
      // own next time.
      ++i;
      return lead;
    }
    value = (value << 6) | (c & 0x3f);
  }
  i += extra + 1;
  return value;
}

Bytes ntlm_utf16le(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = next_code_point(text, i);
    if (cp >= 0x10000) {
      // Code points above 0xFFFF become a surrogate pair. U+1F600 leaves 0xF600 after the
      // subtraction, whose upper bits give D83D and lower ten bits DE00.
      cp -= 0x10000;
      put16(out, static_cast<uint16_t>(0xd800 + (cp >> 10)));
      put16(out, static_cast<uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      put16(out, static_cast<uint16_t>(cp));
    }
  }
  return out;
}

// Derives the key for both responses. The user name is upper-cased, so "alice" and "ALICE" give
// the same key, while the domain is hashed exactly as given.
Bytes ntowf_v2(std::string_view password, std::string_view user, std::string_view domain) {
  Bytes nt_hash = ntlm_md4(ntlm_utf16le(password));
  return ntlm_hmac_md5(nt_hash, ntlm_utf16le(upper_ascii(user) + std::string(domain)));
}

// Returns the 16-byte proof followed by the blob it covers. The server needs the blob in clear to
// repeat the HMAC, so the bytes hashed and the bytes sent must be identical.
Bytes ntlmv2_response(const Bytes& response_key, const uint8_t server_challenge[8],
                      const uint8_t client_challenge[8], uint64_t timestamp,
                      const Bytes& target_info) {
  // The timestamp follows at offset 8, the client challenge at 16, four zero bytes at 24 and the
  // target info at 28, with four more zeros closing the blob.
  Bytes blob = {1, 1, 0, 0, 0, 0, 0, 0};
  put64(blob, timestamp);
  blob.insert(blob.end(), client_challenge, client_challenge + 8);
  put32(blob, 0);
  blob.insert(blob.end(), target_info.begin(), target_info.end());
  put32(blob, 0);
  Bytes input(server_challenge, server_challenge + 8);
  input.insert(input.end(), blob.begin(), blob.end());
  Bytes proof = ntlm_hmac_md5(response_key, input);
  proof.insert(proof.end(), blob.begin(), blob.end());
  return proof;
}

// The short response covers just the two challenges: 16 bytes of HMAC plus the 8-byte client
// challenge make 24.
Bytes lmv2_response(const Bytes& response_key, const uint8_t server_challenge[8],
                    const uint8_t client_challenge[8]) {
  Bytes input(server_challenge, server_challenge + 8);
  input.insert(input.end(), client_challenge, client_challenge + 8);
  Bytes out = ntlm_hmac_md5(response_key, input);
  out.insert(out.end(), client_challenge, client_challenge + 8);
  return out;
}

// The message is always the same 32 bytes: signature 8, type 4, flags 4 and two empty 8-byte
// fields.
std::string ntlm_negotiate_message() {
  Bytes msg(kSignature, kSignature + 8);
  put32(msg, 1);
  put32(msg, kNegotiateUnicode | kNegotiateOem | kRequestTarget | kNegotiateNtlm |
                 kNegotiateAlwaysSign | kNegotiateExtendedSessionSecurity);
  // Empty domain and workstation fields.
  for (int i = 0; i < 2; ++i) {
    put16(msg, 0);
    put16(msg, 0);
    put32(msg, 0);
  }
  return base64_encode(msg);
}

// Returns false for bad base64, a wrong signature or type, or target info that runs past the
// message. `out` may be partly filled by then, so use it only after true.
bool ntlm_parse_challenge(std::string_view base64, NtlmChallenge& out) {
  Bytes msg;
  // 32 bytes cover everything read unconditionally: the flags at 20 and the challenge at 24 to 31.
  if (!base64_decode(base64, msg) || msg.size() < 32) return false;
  if (memcmp(msg.data(), kSignature, 8) != 0 || get32(msg, 8) != 2) return false;
  out.flags = get32(msg, 20);
  memcpy(out.server_challenge, msg.data() + 24, 8);
  out.target_info.clear();
  out.timestamp.reset();
  // A shorter message has no room for the target info descriptor at 40 to 47; it is accepted with
  // empty target info and no timestamp.
  if (msg.size() >= 48) {
    uint16_t length = get16(msg, 40);
    uint32_t offset = get32(msg, 44);
    // The sum is made in size_t so that, where that is 64 bits wide, a large 32-bit offset cannot
    // wrap round and pass the test.
    if (length && (static_cast<size_t>(offset) + length > msg.size())) return false;
    out.target_info.assign(msg.begin() + offset, msg.begin() + offset + length);
    // Walk the AV pairs for a server timestamp.
    for (size_t at = 0; at + 4 <= out.target_info.size();) {
      uint16_t id = get16(out.target_info, at);
      uint16_t len = get16(out.target_info, at + 2);
      // A pair that overruns the target info stops the walk without failing the parse; only a
      // timestamp behind it goes unseen.
      if (id == kAvEol || at + 4 + len > out.target_info.size()) break;
      if (id == kAvTimestamp && len == 8) {
        uint64_t ts = 0;
        // Starts at the highest byte because the value is little-endian: bytes 01 02 followed by
        // six zeros give 0x0201.
        for (int i = 7; i >= 0; --i) ts = (ts << 8) | out.target_info[at + 4 + i];
        out.timestamp = ts;
      }
      at += 4 + len;
    }
  }
  return true;
}

std::string ntlm_authenticate_message(const NtlmChallenge& challenge, std::string_view user,
                                      std::string_view password, const uint8_t* client_challenge,
                                      std::optional<uint64_t> timestamp) {
  std::string_view domain;
  // The first backslash or slash separates the domain: "CORP\alice" gives "CORP" and "alice".
  // Without one the domain stays empty and the whole text, even "alice@corp", is the user.
  size_t sep = user.find_first_of("\\/");
  if (sep != std::string_view::npos) {
    domain = user.substr(0, sep);
    user = user.substr(sep + 1);
  }
  uint8_t random_challenge[8];
  if (!client_challenge) {
    if (RAND_bytes(random_challenge, sizeof(random_challenge)) != 1) memset(random_challenge, 0x5a, 8);
    client_challenge = random_challenge;
  }
  // An explicit timestamp wins, then the server's, then the local clock. Units are 100 ns since
  // 1601, so Unix time 0 becomes 116444736000000000.
  uint64_t when = timestamp ? *timestamp
                            : challenge.timestamp ? *challenge.timestamp
                                                  : (static_cast<uint64_t>(time(nullptr)) + kEpochDifference) * 10000000ULL;

  Bytes key = ntowf_v2(password, user, domain);
  // Both responses must use the same key and client challenge. The target info goes back byte for
  // byte as the server sent it.
  Bytes nt = ntlmv2_response(key, challenge.server_challenge, client_challenge, when,
                             challenge.target_info);
  Bytes lm = lmv2_response(key, challenge.server_challenge, client_challenge);
  Bytes domain16 = ntlm_utf16le(domain);
  Bytes user16 = ntlm_utf16le(user);
  Bytes host16 = ntlm_utf16le("");

  // Signature 8, type 4, six descriptors of 8 and flags 4 make 64, which is where the payload
  // starts. Adding a header field means changing this number.
  const uint32_t header = 64;
  Bytes msg(kSignature, kSignature + 8);
  put32(msg, 3);
  uint32_t offset = header;
  // Writes a descriptor (the length twice, then the offset) and moves on by the data's size. The
  // LM response is 24 bytes, so it sits at 64 and the NT response at 88.
  auto field = [&](const Bytes& b) {
    put16(msg, static_cast<uint16_t>(b.size()));
    put16(msg, static_cast<uint16_t>(b.size()));
    put32(msg, offset);
    offset += static_cast<uint32_t>(b.size());
  };
  field(lm);
  field(nt);
  field(domain16);
  field(user16);
  field(host16);
  put16(msg, 0);  // no session key
  put16(msg, 0);
  put32(msg, offset);
  // Target info is claimed only when the server's own flags had that bit.
  uint32_t flags = kNegotiateUnicode | kNegotiateNtlm | kNegotiateAlwaysSign |
                   kNegotiateExtendedSessionSecurity | (challenge.flags & kNegotiateTargetInfo);
  put32(msg, flags);
  // Must append in the same order as the field() calls above, or the offsets would point at the
  // wrong data.
  for (const Bytes* b : {&lm, &nt, &domain16, &user16, &host16}) msg.insert(msg.end(), b->begin(), b->end());
  return base64_encode(msg);
}

}  // namespace zarn::auth
