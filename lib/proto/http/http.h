// The HTTP/1.1 engine behind the http (and, with TLS on top, https) handler.
#pragma once

#include <zarn/zarn.h>

#include "core/handler.h"

namespace zarn {

class Transfer;

extern const ProtocolHandler http_handler;
extern const ProtocolHandler https_handler;  // same engine, TLS on (lib/http/https.cpp)

namespace http {
// Runs one request/response exchange for t.url (http or https), leaving a
// redirect in t.redirect for the perform loop.
ZARNcode perform(const ProtocolHandler& handler, Transfer& t);
}  // namespace http

}  // namespace zarn
