// The collectors' one outbound HTTP client, on libcurl: a GET with one time limit on the whole
// exchange (connecting, TLS, redirects and reading the body), redirects followed, compressed
// answers decoded, TLS verified against the system's CA certificates, and a cap on the body.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarny {

struct HttpResponse {
    long status = 0;  // of the final answer, after redirects
    std::vector<std::pair<std::string, std::string>> headers;  // final answer's, in order
    std::string body;                                          // decoded, whole

    // The first value of the header `name` (compared without case), blanks around it removed.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
    enum Stage {
        kRequest,  // before the final answer's headers were in: lookup, connection, TLS, a
                   // malformed answer, too many redirects, the time limit
        kBody,     // while reading the final answer's body: the time limit, a broken
                   // connection, a body over the cap
    };
    Stage stage = kRequest;
    std::string text;
};

struct HttpResult {
    HttpResponse response;  // meaningful only when ok()
    std::optional<HttpError> error;
    bool ok() const { return !error.has_value(); }
};

struct HttpClient {
    std::chrono::milliseconds timeout;

    // Sends a GET for `url` and reads the whole answer. A body longer than `body_cap` bytes
    // (after decoding) is a failed read. The status is not judged: any complete answer is
    // ok(). When `want_body` is given and returns false for the final status, the body is
    // left unread and the answer comes back with an empty body. Once `stop` is stopped (at
    // shutdown) the transfer ends early, or does not begin, as a failure. Each thread keeps
    // its own connections and name lookups for reuse by its next request.
    HttpResult get(const std::string& url, std::size_t body_cap, std::stop_token stop = {},
                   const std::function<bool(long status)>& want_body = {}) const;
};

inline constexpr HttpClient http_Client_timeout_3sec{std::chrono::seconds(3)};

}  // namespace tarny
