// The checks a request must pass before it may become a WebSocket: a valid RFC 6455
// handshake, and for browsers an Origin of this same host.
#pragma once

#include "net/router.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarny {

// Why a request may not become a WebSocket: the status to answer and the text to log.
struct HandshakeRefusal {
    http::status status;
    std::string problem;
};

// Nothing when `request` may be upgraded. A malformed handshake is 400; a browser request
// whose Origin names another host than its Host header (any port on either side), or whose
// Origin or Host names no host at all, is 403.
// Requests without Origin come from clients that are no browser and are accepted.
std::optional<HandshakeRefusal> check_handshake(const HttpRequest& request);

// Whether the comma-separated header `value` holds `token`, compared without case.
bool has_token(std::string_view value, std::string_view token);

}  // namespace tarny
