/*
 * Builds the server's route table and the handlers behind it. make_router moves each hook into the
 * one handler that needs it, and that handler calls or passes on its captured hook at every
 * request, so no document is kept from one request to the next. The fallback handler looks its
 * path up in the file tree and sends index.html when nothing is found there, which lets the
 * browser application resolve its own URLs.
 */
#include "net/routes.h"

#include "core/log.h"
#include "net/ws_handshake.h"
#include "status/exposition.h"

namespace tarny {

Router make_router(const FileTree& tree, PushHooks hooks) {
    logf("[{}] WARNING: running in debug mode: every request is logged on standard output.\n",
         kRouterName);
    logf(
        "[{}] WARNING: creating the router with the request log and failure recovery "
        "middlewares attached.\n",
        kRouterName);
    Router router;
    router.get("/ws", wsHandler(std::move(hooks.on_open)), "wsHandler");
    router.get("/api/data", apiDataHandler(std::move(hooks.snapshot_json)), "apiDataHandler");
    // The operator's routes: probed every few seconds, so they stay out of the request log.
    router.get("/healthz", healthzHandler(std::move(hooks.health)), "healthzHandler",
               RequestLog::kSkipped);
    router.get("/metrics", metricsHandler(std::move(hooks.metrics)), "metricsHandler",
               RequestLog::kSkipped);
    router.fallback(spaFallbackHandler(tree), "spaFallbackHandler");
    return router;
}

Handler apiDataHandler(std::function<std::string()> snapshot_json) {
    return [snapshot_json = std::move(snapshot_json)](const RequestContext&) {
        return Reply::text(http::status::ok, "application/json; charset=utf-8", snapshot_json());
    };
}

Handler healthzHandler(std::function<HealthReport()> health) {
    return [health = std::move(health)](const RequestContext&) {
        // One call supplies both the status code and the document, so the two cannot disagree.
        HealthReport report = health();
        return Reply::text(report.healthy ? http::status::ok : http::status::service_unavailable,
                           "application/json; charset=utf-8", std::move(report.document));
    };
}

Handler metricsHandler(std::function<std::string()> metrics) {
    return [metrics = std::move(metrics)](const RequestContext&) {
        return Reply::text(http::status::ok, std::string(kMetricsContentType), metrics());
    };
}

Handler wsHandler(OnOpen on_open) {
    return [on_open = std::move(on_open)](const RequestContext& context) {
        // The handshake is checked before the method, so a HEAD request with a faulty handshake
        // gets the refusal's status and not the 405 below.
        if (auto refusal = check_handshake(context.request)) {
            logf("{} Error upgrading: {} \n", "wsHandler()", refusal->problem);
            Reply reply = Reply::text(refusal->status, "text/plain; charset=utf-8",
                                      std::string(http::obsolete_reason(refusal->status)) + "\n");
            // Tells a refused client which protocol version to use; 13 is the version of RFC 6455.
            reply.headers.set(http::field::sec_websocket_version, "13");
            return reply;
        }
        // HEAD reaches this route as GET does, but only a GET can become a WebSocket.
        if (context.request.method() != http::verb::get) {
            logf("{} Error upgrading: {} \n", "wsHandler()",
                 "websocket: the client is not using the websocket protocol: request method is "
                 "not GET");
            return Reply::text(http::status::method_not_allowed, "text/plain; charset=utf-8",
                               "Method Not Allowed\n");
        }
        // `on_open` stays in the closure, because the same handler serves later connections as
        // well.
        return Reply::websocket_upgrade(on_open);
    };
}

Handler spaFallbackHandler(const FileTree& tree) {
    // The closure keeps only a reference, so a tree destroyed before the router would leave it
    // dangling.
    return [&tree](const RequestContext& context) {
        std::string_view file_path = context.path;
        if (file_path.starts_with("/")) file_path.remove_prefix(1);
        // A folder counts as found: "/assets" goes to serve_static, which redirects to "/assets/".
        // That name ends in an empty element, so open() gives kNone and the index page follows
        // instead of another redirect.
        if (!file_path.empty() && tree.open(file_path) != FileTree::Entry::kNone) {
            return serve_static(tree, std::string("/").append(file_path), context.request);
        }
        // Read directly, as serve_static answers "/index.html" with a redirect to "./", which
        // would lead back here.
        auto index = tree.read("index.html");
        if (!index) {
            logf("❌ SPA Fallback Error: index.html missing from sub-filesystem! Err: {}\n",
                 "open index.html: file does not exist");
            return Reply::text(http::status::internal_server_error, "text/plain; charset=utf-8",
                               "HTML Error: index.html not found in embedded assets");
        }
        Reply reply;
        reply.headers.set(http::field::content_type, "text/html; charset=utf-8");
        reply.body = *index;
        return reply;
    };
}

}  // namespace tarny
