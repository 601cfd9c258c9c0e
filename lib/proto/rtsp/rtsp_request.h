// One RTSP request head: "METHOD url RTSP/1.0", the CSeq, the session once
// there is one, the library's own fields and the caller's -H lines (which
// replace, remove or blank the library's fields as they do for HTTP).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::rtsp {

struct RequestParts {
  std::string method;           // upper case as sent
  std::string url;              // the request URL, without user info
  long cseq = 0;
  std::string session;          // empty until a SETUP reply named one
  std::string authorization;    // empty: none
  std::string user_agent;       // empty: none
  std::string content_type;     // for a request with a body
  long long body_length = -1;   // -1: no body
};

std::string build_request(const RequestParts& parts, const std::vector<std::string>& user);

// The field (or "method") whose text holds a CR or LF: such a request is
// never sent, since the byte would start a line of the caller's choosing.
std::optional<std::string> request_line_break(const RequestParts& parts,
                                              const std::vector<std::string>& user);

// The media type a method's body has unless the caller names another.
std::string_view default_content_type(std::string_view method);

// Whether the reply to `method` ends the session (TEARDOWN).
bool ends_session(std::string_view method);

}  // namespace zarn::rtsp
