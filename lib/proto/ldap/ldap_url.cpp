/*
 * Turns the path and query of a parsed URL into a SearchRequest. Text is cut at its separators
 * first and percent-decoded piece by piece afterwards, so an escaped separator stays inside its
 * value. The first failure ends the parse with a reason in `error`, and the request may then be
 * partly filled.
 */
#include "proto/ldap/ldap_url.h"

#include <string_view>

#include "util/strings.h"

namespace zarn::ldap {
namespace {

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one. Callers for which an empty
// text means an empty list must test for that first. The pieces are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

ZARNcode fail(std::string& error, std::string reason) {
  error = std::move(reason);
  return ZARNE_LDAP_INVALID_URL;
}

ZARNcode decode(std::string_view text, const char* part, std::string& out, std::string& error) {
  if (!percent_decode(text, out)) return fail(error, std::string("Bad %-escape in the LDAP URL's ") + part);
  return ZARNE_OK;
}

ZARNcode read_attributes(std::string_view text, SearchRequest& out, std::string& error) {
  if (text.empty()) return ZARNE_OK;
  for (std::string_view piece : split(text, ',')) {
    std::string name;
    if (ZARNcode rc = decode(piece, "attribute list", name, error)) return rc;
    // Catches a doubled or trailing comma, as in "cn,,sn".
    if (name.empty()) return fail(error, "Empty attribute name in the LDAP URL");
    out.attributes.push_back(std::move(name));
  }
  return ZARNE_OK;
}

ZARNcode read_scope(std::string_view text, SearchRequest& out, std::string& error) {
  std::string scope;
  if (ZARNcode rc = decode(text, "scope", scope, error)) return rc;
  if (scope.empty() || iequals(scope, "base")) {
    out.scope = Scope::base;
  } else if (iequals(scope, "one")) {
    out.scope = Scope::one;
  } else if (iequals(scope, "sub")) {
    out.scope = Scope::sub;
  } else {
    return fail(error, "Unknown scope '" + scope + "' in the LDAP URL (base, one or sub)");
  }
  return ZARNE_OK;
}

ZARNcode read_extensions(std::string_view text, SearchRequest& out, std::string& error) {
  if (text.empty()) return ZARNE_OK;
  for (std::string_view piece : split(text, ',')) {
    Extension ext;
    // Looked for before decoding, so an escaped exclamation mark belongs to the name and does not
    // make the extension critical.
    if (!piece.empty() && piece.front() == '!') {
      ext.critical = true;
      piece.remove_prefix(1);
    }
    size_t equals = piece.find('=');
    // Without an equals sign, substr takes the whole piece as the type.
    if (ZARNcode rc = decode(piece.substr(0, equals), "extensions", ext.type, error)) return rc;
    if (ext.type.empty()) return fail(error, "Empty extension in the LDAP URL");
    if (equals != std::string_view::npos) {
      ext.has_value = true;
      if (ZARNcode rc = decode(piece.substr(equals + 1), "extensions", ext.value, error)) return rc;
    }
    // Refused only after decoding, so that the message can name the extension. Others are recorded
    // in the request.
    if (ext.critical)
      return fail(error, "The LDAP URL asks for the critical extension '" + ext.type +
                             "', which is not supported");
    out.extensions.push_back(std::move(ext));
  }
  return ZARNE_OK;
}

}  // namespace

ZARNcode parse_search_request(const Url& url, SearchRequest& out, std::string& error) {
  // Restores the defaults, so nothing is left over from an earlier use of `out`.
  out = SearchRequest{};
  std::string_view path = url.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (ZARNcode rc = decode(path, "distinguished name", out.base_dn, error)) return rc;
  if (!url.has_query) return ZARNE_OK;

  std::vector<std::string_view> parts = split(url.query, '?');
  if (parts.size() > 4) return fail(error, "Too many '?'-separated parts in the LDAP URL");
  // Missing parts become empty views: "cn?sub" has two parts, and filter and extensions are then
  // read as empty.
  parts.resize(4);
  if (ZARNcode rc = read_attributes(parts[0], out, error)) return rc;
  if (ZARNcode rc = read_scope(parts[1], out, error)) return rc;
  // An empty filter keeps the default from SearchRequest.
  if (!parts[2].empty()) {
    if (ZARNcode rc = decode(parts[2], "filter", out.filter, error)) return rc;
  }
  return read_extensions(parts[3], out, error);
}

const char* scope_name(Scope scope) {
  switch (scope) {
    case Scope::base: return "base";
    case Scope::one: return "one";
    case Scope::sub: return "sub";
  }
  return "base";
}

}  // namespace zarn::ldap
