/*
 * Picks the reply for a request by checking its host, decoding its target, then trying the exact
 * routes, a trailing-slash redirect and the fallback, in that order. An exception thrown on the
 * way is logged and becomes a 500. The routes, fallback and host list are plain members without a
 * lock, so set-up must be finished before requests are handled on other threads. HttpSession also
 * calls the decoder and the log function directly, once it has a reply to send.
 */
#include "net/router.h"

#include "core/host_name.h"
#include "core/log.h"
#include "core/text.h"

#include <algorithm>

#include <exception>

namespace tarny {

// `body` views the string that `owned` holds on the heap, so the view stays valid when the Reply
// is moved or copied. A view of a string stored in the Reply itself could dangle after a move.
Reply Reply::text(http::status status, std::string content_type, std::string body) {
    Reply r;
    r.status = status;
    r.headers.set(http::field::content_type, content_type);
    r.owned = std::make_shared<const std::string>(std::move(body));
    r.body = *r.owned;
    return r;
}

Reply Reply::websocket_upgrade(OnOpen on_open) {
    Reply r;
    r.status = http::status::switching_protocols;
    r.upgrade_to_websocket = true;
    r.on_open = std::move(on_open);
    return r;
}

// The line is logged before `path` is moved into the table. Adding a path twice keeps both
// entries, but handle() takes the first.
void Router::get(std::string path, Handler handler, std::string_view handler_name,
                 RequestLog request_log) {
    logf("[{}] GET    {:<25} --> {}\n", kRouterName, path, handler_name);
    routes_.push_back({std::move(path), std::move(handler), request_log});
}

// A second call replaces the first. With no fallback set, calling the empty function throws, and
// handle() answers 500.
void Router::fallback(Handler handler, std::string_view handler_name) {
    logf("[{}] *      {:<25} --> {}\n", kRouterName, "(no route taken)", handler_name);
    fallback_ = std::move(handler);
}

namespace {

// The location carries the request's query as it came: in the body it is escaped, so a
// crafted query cannot add markup to the page that a browser shows for the redirect.
Reply redirect(std::string location) {
    Reply r = Reply::text(http::status::moved_permanently, "text/html; charset=utf-8",
                          "<a href=\"" + escape_html(location) + "\">Moved Permanently</a>.\n\n");
    r.headers.set(http::field::location, location);
    return r;
}

}  // namespace

bool Router::host_allowed(const HttpRequest& request) const {
    if (allowed_hosts_.empty()) return true;
    auto host = request.find(http::field::host);
    if (host == request.end()) return false;
    // The comparison is exact, so entries must have the form host_of returns: "KIOSK.LAN:8084" in
    // a request matches the entry "kiosk.lan".
    const std::optional<std::string> name = host_of(host->value());
    return name && std::ranges::find(allowed_hosts_, *name) != allowed_hosts_.end();
}

Reply Router::handle(const HttpRequest& request) const {
    try {
        if (!host_allowed(request)) {
            return Reply::text(http::status::misdirected_request, "text/plain; charset=utf-8",
                               "421 Misdirected Request");
        }
        RequestContext context{request, {}, {}};
        if (!decode_request_target(request.target(), context.path, context.query)) {
            return Reply::text(http::status::bad_request, "text/plain; charset=utf-8",
                               "400 Bad Request");
        }
        // A HEAD request is answered as its GET would be; the HTTP layer leaves out the body.
        if (request.method() == http::verb::get || request.method() == http::verb::head) {
            // All exact paths are tried before the slash correction, so a route registered as
            // "/a/" wins over the redirect to "/a".
            for (const auto& route : routes_) {
                if (context.path != route.path) continue;
                Reply reply = route.handler(context);
                // Set after the handler has run, so the route's choice overrides whatever the
                // handler put there. A fallback's reply keeps its own value.
                reply.request_log = route.request_log;
                return reply;
            }
            // One added trailing slash on a route's path is corrected by a redirect.
            for (const auto& route : routes_) {
                if (context.path == route.path + "/") {
                    // The query was kept raw, so it can be put back unchanged: "/b/?x=1&y" goes to
                    // "/b?x=1&y".
                    return redirect(route.path +
                                    (context.query.empty() ? "" : "?" + context.query));
                }
            }
        }
        return fallback_(context);
    } catch (const std::exception& e) {
        log_err(fmt::format("{}[{}] recovered from a failure in a handler: {}\n",
                            local_timestamp_prefix(std::chrono::system_clock::now()), kRouterName,
                            e.what()));
    } catch (...) {
        log_err(fmt::format("{}[{}] recovered from a failure in a handler\n",
                            local_timestamp_prefix(std::chrono::system_clock::now()), kRouterName));
    }
    // Reached only after a catch, since each path through the try block returns.
    return Reply::text(http::status::internal_server_error, "text/plain; charset=utf-8",
                       "500 Internal Server Error");
}

namespace {

// Gives -1 for a character that is no hex digit, which the decoder tests for.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// On false the outputs may be untouched or half filled, so callers must not use them.
bool decode_request_target(std::string_view target, std::string& path, std::string& query) {
    // An absolute address ("http://host/path") names its path after the authority.
    if (!target.starts_with("/")) {
        size_t scheme_end = target.find("://");
        if (scheme_end == std::string_view::npos) return false;
        size_t path_start = target.find('/', scheme_end + 3);
        target = path_start == std::string_view::npos ? "/" : target.substr(path_start);
    }
    std::string_view raw_path = target;
    query.clear();
    // Split before decoding, so an escaped "%3F" stays part of the path. The first "?" counts:
    // "/a?b?c" gives "/a" and "b?c".
    if (size_t q = target.find('?'); q != std::string_view::npos) {
        raw_path = target.substr(0, q);
        query = std::string(target.substr(q + 1));
    }
    path.clear();
    for (size_t i = 0; i < raw_path.size(); ++i) {
        if (raw_path[i] != '%') {
            path += raw_path[i];
            continue;
        }
        // Both digits must be present: in "/%4" the percent is at 1 and the size is 3, so 3 >= 3
        // fails.
        if (i + 2 >= raw_path.size()) return false;
        int hi = hex_value(raw_path[i + 1]), lo = hex_value(raw_path[i + 2]);
        if (hi < 0 || lo < 0) return false;
        // "%61" gives 6 * 16 + 1 = 97, the letter "a". The result is not decoded again, so "%2561"
        // becomes the text "%61".
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

void log_request(std::chrono::steady_clock::time_point started, unsigned status,
                 std::string_view client_address, std::string_view method, std::string_view path) {
    auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    std::string when = local_timestamp_prefix(std::chrono::system_clock::now());
    // Drops the prefix's last character, as a separator follows here; the prefix must not be
    // empty.
    when.pop_back();
    logf("[{}] {} | {} | {:>10.3f}ms | {} | {} \"{}\"\n", kRouterName, when, status,
         elapsed.count(), client_address, escape_for_log(method), escape_for_log(path));
}

}  // namespace tarny
