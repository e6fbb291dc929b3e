/*
 * Decides whether a request may become a WebSocket. check_handshake first has handshake_problem
 * test the protocol headers, where the first failure gives a 400. Only a well-formed handshake
 * gets to the Origin comparison, which gives a 403. Nothing is changed or sent here; the caller
 * receives the status and the log text.
 */
#include "net/ws_handshake.h"

#include "core/host_name.h"
#include "core/log.h"
#include "core/text.h"

#include <boost/beast/core/detail/base64.hpp>

namespace tarny {

bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        // Whole elements are compared, so "upgrades" does not match "upgrade". For the last
        // element `comma` is npos, and substr then takes all that is left.
        size_t comma = value.find(',');
        if (equals_ignoring_case(trim_blanks(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

namespace {

// What makes `request` no valid handshake; the texts go into the failed-upgrade log line.
std::optional<std::string> handshake_problem(const HttpRequest& request) {
    if (!has_token(request[http::field::connection], "upgrade")) {
        return "websocket: the client is not using the websocket protocol: 'upgrade' token not "
               "found in 'Connection' header";
    }
    if (!has_token(request[http::field::upgrade], "websocket")) {
        return "websocket: the client is not using the websocket protocol: 'websocket' token "
               "not found in 'Upgrade' header";
    }
    if (request[http::field::sec_websocket_version] != "13") {
        return "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
    }
    std::string_view key = request[http::field::sec_websocket_key];
    char decoded[32];
    // Sixteen bytes encode to exactly 24 characters. The length must be tested first: it limits
    // the decoded output to 18 bytes, which fits `decoded`.
    if (key.size() != 24 ||
        boost::beast::detail::base64::decode(decoded, key.data(), key.size()).first != 16) {
        return "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
               "Base64 encoded value of 16-byte length";
    }
    return std::nullopt;
}

}  // namespace

std::optional<HandshakeRefusal> check_handshake(const HttpRequest& request) {
    if (auto problem = handshake_problem(request)) {
        return HandshakeRefusal{http::status::bad_request, std::move(*problem)};
    }
    // find() tells a missing Origin, which is accepted, from an empty one, which still has to pass
    // the comparison.
    if (auto origin = request.find(http::field::origin); origin != request.end()) {
        const std::optional<std::string> origin_name = origin_host(origin->value());
        // A missing name is refused before comparing; otherwise an Origin and a Host that both
        // name nothing could count as equal.
        if (!origin_name || origin_name != host_of(request[http::field::host])) {
            return HandshakeRefusal{
                http::status::forbidden,
                "websocket: request origin not allowed: " + escape_for_log(origin->value())};
        }
    }
    return std::nullopt;
}

}  // namespace tarny
