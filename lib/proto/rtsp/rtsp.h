// RTSP (RFC 2326): one request per transfer (OPTIONS unless ZARNOPT_
// CUSTOMREQUEST names another method) over a connection the handle keeps,
// so that later URLs to the same server continue its CSeq numbering and
// session.
#pragma once

#include "core/handler.h"

namespace zarn {

extern const ProtocolHandler rtsp_handler;

}  // namespace zarn
