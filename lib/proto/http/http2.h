// HTTP/2 (nghttp2) under the HTTP/1.1 engine. The engine keeps building
// HTTP/1.1 requests and parsing HTTP/1.1 responses; the session, a
// transport filter on top of the connection, turns each transfer's request
// into an HTTP/2 stream and its response back into the HTTP/1.1 text form
// ("HTTP/2 200" status line, "name: value" lines, blank line, body). So
// redirects, decoding, failing on errors, info items and the header and
// debug callbacks behave the same over both versions.
//
// One session carries the streams of every transfer using the connection at
// the same time (transfers of a multi handle share it); each send and
// receive serves the stream of the transfer it is called for, with flow
// control per stream: a stream's window opens as its transfer takes the
// data. A response that the server ended (END_STREAM) reads as `closed`;
// the connection itself stays open and serves the next request.
#pragma once

#include <zarn/zarn.h>

#include <memory>
#include <string>

#include "net/filter.h"

namespace zarn {
class Transfer;
}
namespace zarn::net {
class Connection;
struct Endpoint;
}

namespace zarn::http {

// HTTP/2 is asked for (with or without TLS).
bool wants_http2(const Transfer& t);

// The endpoint hook for new connections: the HTTP/2 session when the TLS
// handshake agreed on "h2", or on a plain connection when HTTP/2 is wanted
// (known to be spoken, or asked for by upgrading). When the connection may
// be shared, waits for the server's settings first, so its stream limit is
// known before other transfers join.
ZARNcode add_http2_layer(Transfer& t, const net::Endpoint& endpoint, net::Connection& conn);

// For a connection whose TLS handshake agreed on "h2" through ALPN, or (with
// `tls` false) a plain one known to speak HTTP/2 from its first byte.
ZARNcode make_http2_filter(Transfer& t, std::unique_ptr<net::Filter>& out, bool tls = true);

// For http:// when HTTP/2 is wanted: the first request (if it has no body)
// asks the server to switch with "Upgrade: h2c". A server that answers 101
// continues as HTTP/2 on the same connection; any other answer passes
// through untouched and the connection stays HTTP/1.1.
ZARNcode make_h2c_upgrade_filter(Transfer& t, std::unique_ptr<net::Filter>& out);

// When `top` is an upgrade filter still waiting for its first request and
// that request (the whole head in `head`) may ask for the switch, adds the
// upgrade fields to `head`, so that the trace shows every byte that is sent.
void add_upgrade_fields(net::Filter& top, Transfer& t, std::string& head);

// True when `top` is one of these filters and now speaks HTTP/2, so the
// end of a response is the end of its stream, not of the connection.
bool speaks_http2(const net::Filter& top);


}  // namespace zarn::http
