// RTMP and its variants (rtmpe, rtmpt, rtmpte, rtmps, rtmpts) through
// librtmp: play a stream into the write function as FLV, or publish the
// FLV data of an upload. librtmp speaks over a socket the connection
// service opened, so name resolution, proxies and the connect time-out are
// the library's own.
#pragma once

#include "core/handler.h"

namespace zarn {

extern const ProtocolHandler rtmp_handler;
extern const ProtocolHandler rtmpe_handler;
extern const ProtocolHandler rtmps_handler;
extern const ProtocolHandler rtmpt_handler;
extern const ProtocolHandler rtmpte_handler;
extern const ProtocolHandler rtmpts_handler;

}  // namespace zarn
