/*
 * Splits a still-encoded URL path and query into selector and search text, decodes the two apart,
 * and joins them into one request line.
 */
#include "proto/gopher/selector.h"

#include "util/url.h"

namespace zarn::gopher {

namespace {

ZARNcode decode(std::string_view text, std::string& out, std::string& error) {
  if (!percent_decode(text, out)) {
    error = "Malformed percent-encoding in the GOPHER URL";
    return ZARNE_URL_MALFORMAT;
  }
  // Checked after decoding, since "%0D%0A" becomes a line break only then and would end the
  // request early. The explicit length 3 keeps the NUL in the set.
  if (out.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    error = "GOPHER selector holds a line break";
    return ZARNE_URL_MALFORMAT;
  }
  return ZARNE_OK;
}

}  // namespace

ZARNcode request_line(std::string_view path, bool has_query, std::string_view query,
                      std::string& line, std::string& error) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // An empty path counts as type '1' with an empty selector, so only CR LF is sent.
  char type = path.empty() ? '1' : path.front();
  std::string_view rest = path.empty() ? path : path.substr(1);

  std::string selector_text(rest), search_text;
  bool searching = false;
  // The first "%09" splits: "/7/find%09cat" sends "/find", a TAB and "cat".
  size_t tab = selector_text.find("%09");
  if (tab != std::string::npos) {
    search_text = selector_text.substr(tab + 3);
    selector_text.resize(tab);
    searching = true;
  }
  if (has_query) {
    if (type == '7' && !searching) {
      search_text = query;
      searching = true;
    } else {
      // Not a search: the '?' and what follows belong to the selector.
      (searching ? search_text : selector_text) += "?" + std::string(query);
    }
  }

  std::string selector, search;
  if (ZARNcode rc = decode(selector_text, selector, error)) return rc;
  if (ZARNcode rc = decode(search_text, search, error)) return rc;
  line = selector;
  if (searching) line += "\t" + search;
  line += "\r\n";
  return ZARNE_OK;
}

}  // namespace zarn::gopher
