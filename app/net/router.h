// Our small web router: a route table of exact GET paths (which HEAD reaches too) and one
// fallback, with the request log and the failure recovery in front of every handler.
#pragma once

#include "push/hub.h"

#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarny {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;

// Runs once for each new WebSocket connection, on its I/O thread, when the handshake
// response is out (the server passes the full-state push), given the connection and its
// client's address.
using OnOpen = std::function<void(const std::shared_ptr<HubClient>& connection,
                                  const std::string& client_address)>;

// Whether a route's requests write a request-log line. The operator's probes (a health check,
// a metrics scrape every few seconds) would otherwise bury the dashboard's own lines.
enum class RequestLog { kWritten, kSkipped };

// What a handler answers: an HTTP response, or the request to turn the connection into a
// WebSocket (the HTTP layer then hands the connection to the WebSocket endpoint).
struct Reply {
    http::status status = http::status::ok;
    http::fields headers;
    std::shared_ptr<const std::string> owned;  // keeps `body` alive when it is not static
    std::string_view body;
    bool upgrade_to_websocket = false;
    RequestLog request_log = RequestLog::kWritten;  // as its route says
    OnOpen on_open;  // for an upgrade: what the new WebSocket connection runs when open

    static Reply text(http::status status, std::string content_type, std::string body);
    static Reply websocket_upgrade(OnOpen on_open);
};

// One request as the handlers see it.
struct RequestContext {
    const HttpRequest& request;
    std::string path;   // the decoded path, without the query
    std::string query;  // after "?", raw; empty when none
};

using Handler = std::function<Reply(const RequestContext&)>;

inline constexpr std::string_view kRouterName = "tarny-router";

class Router {
  public:
    // Prints the router's set-up lines as routes are added.
    void get(std::string path, Handler handler, std::string_view handler_name,
             RequestLog request_log = RequestLog::kWritten);
    void fallback(Handler handler, std::string_view handler_name);
    // The hosts, as host_of gives them, that a request's Host header may name; any other host,
    // and a header that names none, is answered 421 before it reaches a route, the WebSocket
    // endpoint included. A page that a rebound DNS name brought into a browser on the network
    // names its own host, so it cannot use the server. Empty, the default: any host.
    void allow_hosts(std::vector<std::string> hosts) { allowed_hosts_ = std::move(hosts); }

    // Routes one request through the recovery layer: never throws.
    Reply handle(const HttpRequest& request) const;

  private:
    struct Route {
        std::string path;
        Handler handler;
        RequestLog request_log;
    };
    bool host_allowed(const HttpRequest& request) const;

    std::vector<Route> routes_;
    Handler fallback_;
    std::vector<std::string> allowed_hosts_;
};

// Splits a request target into decoded path and raw query; false when it cannot be decoded
// (a bad percent escape, a target that is neither a path nor an absolute address).
bool decode_request_target(std::string_view target, std::string& path, std::string& query);

// The request log line, written when a request has been answered (for a WebSocket, when it
// ends). The path's control characters are escaped so it can never forge a line.
void log_request(std::chrono::steady_clock::time_point started, unsigned status,
                 std::string_view client_address, std::string_view method, std::string_view path);

}  // namespace tarny
