// The https scheme: the HTTP engine with the TLS filter on the connection
// (the engine adds it when the URL's scheme is https).
#include "proto/http/http.h"

namespace zarn {

const ProtocolHandler https_handler = {"https", ZARNPROTO_HTTPS, 443,
                                       kHandlerTlsFromStart | kHandlerReusesConnections,
                                       http::perform, nullptr};

}  // namespace zarn
