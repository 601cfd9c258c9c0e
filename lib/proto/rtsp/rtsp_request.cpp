/*
 * Puts together the head of an RTSP request and answers what depends on its method. build_request
 * and request_line_break both take their fields from request_fields, so the fields checked are the
 * fields sent. Merging with the caller's own lines is left to the shared codec functions.
 */
#include "proto/rtsp/rtsp_request.h"

#include "codec/request_head.h"
#include "util/strings.h"

namespace zarn::rtsp {

namespace {

// Empty texts leave their field out, so a first request goes without a Session.
std::vector<codec::HeaderLine> request_fields(const RequestParts& parts) {
  std::vector<codec::HeaderLine> fields;
  fields.reserve(8);
  fields.push_back({"CSeq", std::to_string(parts.cseq)});
  if (!parts.session.empty()) fields.push_back({"Session", parts.session});
  if (!parts.authorization.empty()) fields.push_back({"Authorization", parts.authorization});
  if (!parts.user_agent.empty()) fields.push_back({"User-Agent", parts.user_agent});
  if (parts.method == "DESCRIBE") fields.push_back({"Accept", "application/sdp"});
  // Without a transport nothing can be set up; interleaving over this
  // connection needs no ports of its own.
  if (parts.method == "SETUP") fields.push_back({"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"});
  // A length of 0 still sends Content-Length; only the negative default means there is no body.
  if (parts.body_length >= 0) {
    if (!parts.content_type.empty()) fields.push_back({"Content-Type", parts.content_type});
    fields.push_back({"Content-Length", std::to_string(parts.body_length)});
  }
  return fields;
}

}  // namespace

std::optional<std::string> request_line_break(const RequestParts& parts,
                                              const std::vector<std::string>& user) {
  return codec::find_line_break(parts.method, request_fields(parts), user);
}

std::string build_request(const RequestParts& parts, const std::vector<std::string>& user) {
  return codec::build_request_head(parts.method, parts.url, "RTSP/1.0", request_fields(parts),
                                   user);
}

// Names are compared exactly, case included: "ANNOUNCE" gives application/sdp, "announce" the
// general type.
std::string_view default_content_type(std::string_view method) {
  if (method == "ANNOUNCE") return "application/sdp";
  if (method == "GET_PARAMETER" || method == "SET_PARAMETER") return "text/parameters";
  return "application/octet-stream";
}

// Compared exactly as well, so a TEARDOWN in lower case does not make the connection forget its
// session.
bool ends_session(std::string_view method) { return method == "TEARDOWN"; }

}  // namespace zarn::rtsp
