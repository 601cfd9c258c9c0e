// GOPHER (RFC 1436): the request line a URL stands for.
#pragma once

#include <zarn/zarn.h>

#include <string>
#include <string_view>

namespace zarn::gopher {

// `path` as written in the URL (still percent-encoded), and its query.
// The first character after "/" is the item type and is not sent; the
// rest is the selector. A search follows "%09" in the path, or the query
// of a type 7 (search) item; it is sent after a TAB. Everything is
// percent-decoded; the line ends in CR LF. A selector or search holding a
// line break gives ZARNE_URL_MALFORMAT.
ZARNcode request_line(std::string_view path, bool has_query, std::string_view query,
                      std::string& line, std::string& error);

}  // namespace zarn::gopher
