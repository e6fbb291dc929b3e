// Raw HTTP request bytes through the same parser limits as the server, the router with its
// routes and the file server: every answer is one the routes can give, a file is only
// ever answered for its own clean name inside the tree, and the response as written on the
// wire reads back with exactly the headers the handler set.
#include "core/log.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "net/http_server.h"
#include "net/routes.h"
#include "net/static_files.h"
#include "push/full_state.h"
#include "push/snapshot.h"
#include "status/exposition.h"
#include "status/health.h"
#include "support/test_server.h"

#include <fcntl.h>
#include <unistd.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

using namespace tarny;
namespace beast = boost::beast;

namespace {

const FileTree* tree;
const Router* router;
const Router* guarded_router;  // the same routes, for the hosts below only

// Whether `text` is `name` alone or `name` and a port of digits.
bool is_with_port(std::string_view text, std::string_view name) {
    if (!text.starts_with(name)) return false;
    text.remove_prefix(name.size());
    if (text.empty()) return true;
    return text.starts_with(':') &&
           std::ranges::all_of(text.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a Host header names kiosk.lan or ::1 (bracketed with any port, or bare), read as
// plainly as possible.
bool names_an_allowed_host(const HttpRequest& request) {
    auto field = request.find(http::field::host);
    if (field == request.end()) return false;
    std::string host(trim_blanks(field->value()));
    std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
    return is_with_port(host, "kiosk.lan") || is_with_port(host, "[::1]") || host == "::1";
}

// With allowed hosts, a request naming another is answered 421 and reaches no route; one
// naming an allowed host is answered as without them.
void check_host_guard(const HttpRequest& request, const Reply& reply) {
    Reply guarded = guarded_router->handle(request);
    if (!names_an_allowed_host(request)) {
        FUZZ_CHECK(guarded.status == http::status::misdirected_request);
        FUZZ_CHECK(!guarded.upgrade_to_websocket);
        return;
    }
    FUZZ_CHECK(guarded.status == reply.status);
    FUZZ_CHECK(guarded.upgrade_to_websocket == reply.upgrade_to_websocket);
}

void check_answer(const HttpRequest& request, const Reply& reply) {
    const unsigned status = static_cast<unsigned>(reply.status);
    FUZZ_CHECK(status == 101 || status == 200 || status == 206 || status == 301 || status == 400 ||
               status == 403 || status == 405 || status == 416 || status == 503);
    // Only a HEAD of the WebSocket endpoint that is otherwise a handshake gets 405.
    if (status == 405) FUZZ_CHECK(request.method() == http::verb::head);
    std::string path, query;
    bool decoded = decode_request_target(request.target(), path, query);
    if (!decoded) FUZZ_CHECK(status == 400);
    const bool get_or_head =
        request.method() == http::verb::get || request.method() == http::verb::head;
    // The health report of a server whose clock has not ticked yet.
    if (status == 503) FUZZ_CHECK(path == "/healthz" && get_or_head);
    if ((status == 200 || status == 206 || status == 503) && reply.body != test::kSampleIndexPage) {
        if ((path == "/api/data" || path == "/healthz") && get_or_head) {
            boost::system::error_code ec;
            boost::json::parse(reply.body, ec);
            FUZZ_CHECK(!ec);
            return;
        }
        if (path == "/metrics" && get_or_head) {
            FUZZ_CHECK(reply.body == metrics_text({}));
            return;
        }
        // A file: the decoded path names it exactly and cleanly, and the body is its bytes.
        FUZZ_CHECK(path.starts_with("/"));
        std::string name = path.substr(1);
        FUZZ_CHECK(is_valid_tree_name(name));
        auto content = tree->read(name);
        FUZZ_CHECK(content.has_value());
        if (status == 200) FUZZ_CHECK(reply.body == *content);
        if (status == 206) {
            FUZZ_CHECK(reply.body.data() >= content->data());
            FUZZ_CHECK(reply.body.data() + reply.body.size() <= content->data() + content->size());
        }
    }
    // A redirect's page (the file server's have none) holds its location only as text: no
    // quote or angle bracket of its own.
    if (status == 301 && !reply.body.empty()) {
        const std::string_view prefix = "<a href=\"", suffix = "\">Moved Permanently</a>.\n\n";
        FUZZ_CHECK(reply.body.starts_with(prefix) && reply.body.ends_with(suffix));
        std::string_view href =
            reply.body.substr(prefix.size(), reply.body.size() - prefix.size() - suffix.size());
        FUZZ_CHECK(href.find_first_of("<>\"'") == std::string_view::npos);
    }
    // The log line of this request cannot be split by anything in the path.
    for (unsigned char c : escape_for_log(path))
        FUZZ_CHECK(c >= 0x20 && c != 0x7f);
}

// The response as HttpServer writes it, read back by a client's parser.
void check_wire_form(const Reply& reply, bool head) {
    if (reply.upgrade_to_websocket) return;
    http::response<http::span_body<const char>> response;
    response.result(reply.status);
    response.version(11);
    std::size_t fields = 0;
    for (const auto& field : reply.headers) {
        response.set(field.name_string(), field.value());
        ++fields;
    }
    response.keep_alive(true);
    response.body() = {reply.body.data(), reply.body.size()};
    response.prepare_payload();
    if (head) response.body() = {};
    std::ostringstream wire;
    wire << response;
    std::string text = wire.str();

    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.eager(true);
    beast::error_code ec;
    parser.put(boost::asio::buffer(text), ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(parser.is_done());
    const auto& back = parser.get();
    FUZZ_CHECK(back.result() == reply.status);
    std::size_t fields_back = 0;
    for (const auto& field : back) {
        (void)field;
        ++fields_back;
    }
    // Content-Length is the one header the writer adds.
    FUZZ_CHECK(fields_back == fields + 1);
    FUZZ_CHECK(back[http::field::location] == reply.headers[http::field::location]);
    FUZZ_CHECK(back.body() == (head ? std::string_view() : reply.body));
}

// A HEAD is answered as the same request made with GET (the body is left out on the wire),
// except that it never becomes a WebSocket.
void check_head_as_get(const HttpRequest& request, const Reply& reply) {
    if (request.method() != http::verb::head) return;
    HttpRequest get = request;
    get.method(http::verb::get);
    Reply as_get = router->handle(get);
    if (as_get.upgrade_to_websocket) {
        FUZZ_CHECK(reply.status == http::status::method_not_allowed);
        FUZZ_CHECK(!reply.upgrade_to_websocket);
        return;
    }
    FUZZ_CHECK(reply.status == as_get.status);
    FUZZ_CHECK(reply.headers[http::field::content_type] ==
               as_get.headers[http::field::content_type]);
    FUZZ_CHECK(reply.headers[http::field::location] == as_get.headers[http::field::location]);
    FUZZ_CHECK(reply.body.size() == as_get.body.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int null = open("/dev/null", O_WRONLY);  // the router's set-up and refusal lines
    dup2(null, STDOUT_FILENO);
    static const std::vector<EmbeddedFile> files = test::sample_application_files();
    tree = new FileTree(files);
    router = new Router(make_router(
        *tree, {make_snapshot_json, [](const auto&, const auto&) { f_websock_send_TickerC_5sec(); },
                // fixed values: a HEAD and its GET see one report
                [] { return health_report({}); }, [] { return metrics_text({}); }}));
    auto guarded = new Router(make_router(
        *tree, {make_snapshot_json, [](const auto&, const auto&) { f_websock_send_TickerC_5sec(); },
                [] { return health_report({}); }, [] { return metrics_text({}); }}));
    guarded->allow_hosts({"kiosk.lan", "::1"});
    guarded_router = guarded;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;  // the server reads nothing and waits
    http::request_parser<http::string_body> parser;
    parser.header_limit(HttpServer::kHeaderLimit);
    parser.body_limit(HttpServer::kBodyLimit);
    parser.eager(true);
    beast::error_code ec;
    boost::asio::const_buffer input(data, size);
    // As the server's read does: offer what its read buffer holds, at most
    // HttpServer::kReadBufferLimit bytes not yet parsed; "need more" with the buffer full is
    // a chunk-size line or trailer too long (413), otherwise it means wait for bytes that
    // never come, so the end of the input follows.
    while (input.size() > 0 && !parser.is_done()) {
        const std::size_t window = std::min(input.size(), HttpServer::kReadBufferLimit);
        std::size_t used = parser.put(boost::asio::const_buffer(input.data(), window), ec);
        input += used;
        if (ec == http::error::need_more) {
            if (window == HttpServer::kReadBufferLimit) return 0;  // the server answers 413
            break;
        }
        if (ec) return 0;  // the server answers 400 or closes
        if (used == 0) break;
    }
    if (!parser.is_done()) {
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return 0;
    }
    HttpRequest request = parser.release();
    Reply reply = router->handle(request);
    check_answer(request, reply);
    check_head_as_get(request, reply);
    check_host_guard(request, reply);
    check_wire_form(reply, request.method() == http::verb::head);
    return 0;
}
