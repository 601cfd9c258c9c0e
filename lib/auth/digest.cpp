/*
 * Parses the parameters of a Digest challenge and computes the Authorization value that answers
 * it. next_param cuts the text into name and value pairs, which parse_digest_challenge sorts into
 * a DigestChallenge. digest_authorization then combines that challenge with one request's data,
 * using digest_hash for each hash and digest_qop for the response form. Nothing is kept between
 * calls, so the caller must supply the right nonce_count for each use of a nonce.
 */
#include "auth/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>

#include "util/strings.h"
#include "util/openssl_calls.h"  // last: routes OpenSSL calls through the lazy table

namespace zarn::auth {

namespace {

// Null means the algorithm is unsupported: parse_digest_challenge then refuses the challenge and
// digest_hash returns an empty string. The "-sess" suffix must be stripped first.
const EVP_MD* hash_for(std::string_view algorithm) {
  if (iequals(algorithm, "MD5")) return EVP_md5();
  if (iequals(algorithm, "SHA-256")) return EVP_sha256();
  if (iequals(algorithm, "SHA-512-256")) return EVP_sha512_256();
  return nullptr;
}

// The result is a view into the argument, which must outlive it. "MD5-sess" has 8 characters, so
// dropping 5 leaves "MD5" with sess true.
std::string_view base_algorithm(std::string_view algorithm, bool& sess) {
  sess = iends_with(algorithm, "-sess");
  return sess ? algorithm.substr(0, algorithm.size() - 5) : algorithm;
}

// Reads one auth-param: token = token / quoted-string.
bool next_param(std::string_view& text, std::string& name, std::string& value) {
  // Commas are skipped along with blanks, so the comma left by the previous parameter and empty
  // list elements are both harmless.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == ','))
    text.remove_prefix(1);
  if (text.empty()) return false;
  size_t eq = text.find('=');
  // Text without a '=' ends the parse, and whatever is left is dropped.
  if (eq == std::string_view::npos) return false;
  name.assign(text.substr(0, eq));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  text.remove_prefix(eq + 1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  value.clear();
  if (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
    // A comma inside quotes belongs to the value, so qop="auth,auth-int" comes out as one
    // parameter. A missing closing quote lets the value run to the end of the text.
    while (!text.empty() && text.front() != '"') {
      // A backslash makes the next character literal, even a quote. One that is the very last
      // character has nothing to escape and is kept.
      if (text.front() == '\\' && text.size() > 1) text.remove_prefix(1);
      value += text.front();
      text.remove_prefix(1);
    }
    if (!text.empty()) text.remove_prefix(1);
  } else {
    size_t end = text.find(',');
    value.assign(text.substr(0, end));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  return true;
}

// Reverses the unescaping in next_param: a"b becomes "a\"b", so a realm or nonce goes back meaning
// what the server sent.
std::string quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string random_cnonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return "0123456789abcdef";
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    snprintf(hex, sizeof(hex), "%02x", b);
    out += hex;
  }
  return out;
}

}  // namespace

// An unknown algorithm or a failed hash gives an empty string instead of an error.
std::string digest_hash(std::string_view algorithm, std::string_view data) {
  const EVP_MD* md = hash_for(algorithm);
  if (!md) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1) return {};
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(pair, sizeof(pair), "%02x", out[i]);
    hex += pair;
  }
  return hex;
}

// Parameters that are absent leave their field in `out` untouched, so pass a fresh DigestChallenge
// to get the defaults. A repeated parameter replaces the earlier one, and unknown names are
// ignored.
bool parse_digest_challenge(std::string_view params, DigestChallenge& out) {
  std::string name, value;
  bool has_nonce = false, has_realm = false;
  while (next_param(params, name, value)) {
    if (iequals(name, "realm")) {
      out.realm = value;
      has_realm = true;
    } else if (iequals(name, "nonce")) {
      out.nonce = value;
      has_nonce = true;
    } else if (iequals(name, "opaque")) {
      out.opaque = value;
      out.has_opaque = true;
    } else if (iequals(name, "algorithm")) {
      out.algorithm = value;
    } else if (iequals(name, "qop")) {
      out.qop.clear();
      std::string_view list = value;
      while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) out.qop.emplace_back(item);
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      }
    } else if (iequals(name, "stale")) {
      out.stale = iequals(value, "true");
    } else if (iequals(name, "userhash")) {
      out.userhash = iequals(value, "true");
    }
  }
  bool sess = false;
  return has_nonce && has_realm && hash_for(base_algorithm(out.algorithm, sess)) != nullptr;
}

// Returns the lower-case spelling whatever the case offered, because the result is both hashed and
// sent. An offer of unknown values only counts as no qop.
std::string digest_qop(const DigestChallenge& challenge) {
  // auth first: auth-int needs the whole body hashed before it is sent.
  for (const char* wanted : {"auth", "auth-int"})
    for (const std::string& offered : challenge.qop)
      if (iequals(offered, wanted)) return wanted;
  return {};
}

std::string digest_authorization(const DigestChallenge& challenge, const DigestRequest& request) {
  bool sess = false;
  std::string_view algorithm = base_algorithm(challenge.algorithm, sess);
  auto H = [&](std::string_view data) { return digest_hash(algorithm, data); };

  std::string qop = digest_qop(challenge);

  std::string cnonce = request.cnonce.empty() ? random_cnonce() : request.cnonce;
  // Eight hex digits plus the NUL: a count of 1 gives "00000001". The same text must go into the
  // hash and the header.
  char nc[9];
  snprintf(nc, sizeof(nc), "%08x", request.nonce_count);

  std::string ha1 = H(request.user + ":" + challenge.realm + ":" + request.password);
  // The session variants hash the first result again together with both nonces.
  if (sess) ha1 = H(ha1 + ":" + challenge.nonce + ":" + cnonce);
  std::string a2 = request.method + ":" + request.uri;
  // For GET on /a the text is "GET:/a"; auth-int appends a colon and the body's hash.
  if (qop == "auth-int") a2 += ":" + H(request.body);
  std::string ha2 = H(a2);
  std::string response =
      qop.empty() ? H(ha1 + ":" + challenge.nonce + ":" + ha2)
                  : H(ha1 + ":" + challenge.nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);

  // Only the name sent is hashed; ha1 above is built from the plain user name.
  std::string user = challenge.userhash ? H(request.user + ":" + challenge.realm) : request.user;
  std::string value = "Digest username=" + quote(user) + ", realm=" + quote(challenge.realm) +
                      ", nonce=" + quote(challenge.nonce) + ", uri=" + quote(request.uri);
  if (!qop.empty()) value += ", cnonce=" + quote(cnonce) + ", nc=" + nc + ", qop=" + qop;
  value += ", response=" + quote(response);
  // Tested by flag, not by content, so an opaque that arrived empty is still echoed.
  if (challenge.has_opaque) value += ", opaque=" + quote(challenge.opaque);
  value += ", algorithm=" + challenge.algorithm;
  if (challenge.userhash) value += ", userhash=true";
  return value;
}

}  // namespace zarn::auth
