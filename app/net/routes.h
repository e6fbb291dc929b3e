// The server's routes: the WebSocket endpoint, the JSON snapshot, the health and metrics
// reports and the browser application.
#pragma once

#include "net/router.h"
#include "net/static_files.h"
#include "status/health.h"

#include <functional>
#include <string>

namespace tarny {

// What the routes take from the layers above, which the network layer reaches only through the
// hub and these: the document of /api/data, the push that greets each new WebSocket connection
// (run on its I/O thread once the handshake response is out), and the reports of /healthz and
// /metrics.
struct PushHooks {
    std::function<std::string()> snapshot_json;
    OnOpen on_open;
    std::function<HealthReport()> health;
    std::function<std::string()> metrics;
};

// Answers /api/data with the document that `snapshot_json` makes.
Handler apiDataHandler(std::function<std::string()> snapshot_json);
// Answers /healthz with the report's JSON document: 200 when healthy, else 503.
Handler healthzHandler(std::function<HealthReport()> health);
// Answers /metrics with the text exposition of the counters.
Handler metricsHandler(std::function<std::string()> metrics);
// Checks the WebSocket handshake of /ws and turns the connection into a WebSocket that runs
// `on_open` once it is open; refused handshakes are answered and logged.
Handler wsHandler(OnOpen on_open);
// Serves files of `tree`; every path that names none gets the index page.
Handler spaFallbackHandler(const FileTree& tree);

// Builds the route table over the application tree `tree` (which must outlive the router).
Router make_router(const FileTree& tree, PushHooks hooks);

}  // namespace tarny
