#include "net/routes.h"

#include "core/json_writer.h"
#include "core/log.h"
#include "core/text.h"
#include "store/start_up_values.h"
#include "store/stores.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <mutex>
#include <shared_mutex>

namespace tarny {

Router make_router(const FileTree& tree) {
    logf("[{}] WARNING: running in debug mode: every request is logged on standard output.\n",
         kRouterName);
    logf(
        "[{}] WARNING: creating the router with the request log and failure recovery "
        "middlewares attached.\n",
        kRouterName);
    Router router;
    router.get("/ws", wsHandler, "wsHandler");
    router.get("/api/data", apiDataHandler, "apiDataHandler");
    router.fallback(spaFallbackHandler(tree), "spaFallbackHandler");
    return router;
}

// ---- /api/data ----

std::string make_snapshot_json() {
    std::string accuracy = f_copy_accuracy();
    std::string out = "{";
    auto member = [&](std::string_view name, std::string_view value) {
        append_json_string(out, name);
        out += ':';
        append_json_string(out, value);
        out += ',';
    };
    member("accuracy", accuracy);
    member("buienradar", kSnapshotRadarText);
    member("external_data_method", external_data_method);
    member("external_data_url", external_data_url);
    member("platform_arch", platform_arch);
    member("platform_os", platform_os);
    member("platform_version", platform_version);
    out += R"("weather":{)";
    {
        std::shared_lock lock(mutex_global_weather);
        bool first = true;
        for (const auto& [slug, weather] : global_weather) {  // std::map: byte order of keys
            if (!first) out += ',';
            first = false;
            append_json_string(out, slug);
            out += ':';
            append_json_string(out, weather.text);
        }
    }
    out += "}}";
    return out;
}

Reply apiDataHandler(const RequestContext&) {
    return Reply::text(http::status::ok, "application/json; charset=utf-8", make_snapshot_json());
}

// ---- the browser application ----

Handler spaFallbackHandler(const FileTree& tree) {
    return [&tree](const RequestContext& context) {
        std::string_view file_path = context.path;
        if (file_path.starts_with("/")) file_path.remove_prefix(1);
        if (!file_path.empty() && tree.open(file_path) != FileTree::Entry::kNone) {
            return serve_static(tree, std::string("/").append(file_path), context.request);
        }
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

// ---- /ws ----

namespace {

// Whether the comma-separated header `value` holds `token`, compared without case.
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        size_t comma = value.find(',');
        if (equals_ignoring_case(trim_blanks(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The host name of a Host header value or of an origin address, without port or brackets.
std::string host_name(std::string_view text) {
    if (size_t scheme = text.find("://"); scheme != std::string_view::npos) {
        text = text.substr(scheme + 3);
    }
    text = text.substr(0, text.find('/'));
    if (text.starts_with("[")) return std::string(text.substr(1, text.find(']') - 1));
    return to_lower_ascii(text.substr(0, text.find(':')));
}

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
    if (key.size() != 24 ||
        boost::beast::detail::base64::decode(decoded, key.data(), key.size()).first != 16) {
        return "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
               "Base64 encoded value of 16-byte length";
    }
    return std::nullopt;
}

Reply refuse_upgrade(http::status status, const std::string& problem) {
    logf("{} Error upgrading: {} \n", "wsHandler()", problem);
    Reply reply = Reply::text(status, "text/plain; charset=utf-8",
                              std::string(http::obsolete_reason(status)) + "\n");
    reply.headers.set(http::field::sec_websocket_version, "13");
    return reply;
}

}  // namespace

Reply wsHandler(const RequestContext& context) {
    const HttpRequest& request = context.request;
    if (auto problem = handshake_problem(request)) {
        return refuse_upgrade(http::status::bad_request, *problem);
    }
    // Browsers always send Origin: only pages of this host may connect. Clients that are no
    // browser send none and are accepted.
    if (auto origin = request.find(http::field::origin); origin != request.end()) {
        if (host_name(origin->value()) != host_name(request[http::field::host])) {
            return refuse_upgrade(
                http::status::forbidden,
                "websocket: request origin not allowed: " + escape_for_log(origin->value()));
        }
    }
    return Reply::websocket_upgrade();
}

}  // namespace tarny
