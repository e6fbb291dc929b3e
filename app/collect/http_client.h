// The collectors' one outbound HTTP client, on libcurl: a GET with one time limit on the whole
// exchange (connecting, TLS, redirects and reading the body), redirects followed (never from
// https down to http), compressed answers decoded, TLS verified against the system's CA
// certificates, and caps on the body and on the response headers.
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
                   // connection, a body over the cap; and response headers over theirs
    };
    Stage stage = kRequest;
    std::string text;
};

struct HttpResult {
    HttpResponse response;  // meaningful only when ok()
    std::optional<HttpError> error;
    bool ok() const { return !error.has_value(); }
};

// All response headers of one exchange together, with their status lines and line ends:
// every answer's (interim answers and redirects included) and a chunked body's trailers.
inline constexpr std::size_t kResponseHeadersCap = 64 * 1024;

// The protocols, in libcurl's list form, that a redirect from `url` may lead to: "https" from
// an https address, so that no answer can move the exchange to plain text; "http,https" from
// any other. The scheme is read as libcurl reads it; an address it cannot read gets "https".
const char* redirect_protocols(const std::string& url);

struct HttpClient {
    std::chrono::milliseconds timeout;

    // Sends a GET for `url` and reads the whole answer. A body longer than `body_cap` bytes
    // (after decoding), or response headers over kResponseHeadersCap, is a failed read. The status
    // is not judged: any complete answer is ok(). When `want_body` is given and returns false for
    // the final status, the body is left unread and the answer comes back with an empty body. Once
    // `stop` is stopped (at shutdown) the transfer ends early, or does not begin, as a failure.
    // Each thread keeps its own connections and name lookups for reuse by its next request.
    HttpResult get(const std::string& url, std::size_t body_cap, std::stop_token stop = {},
                   const std::function<bool(long status)>& want_body = {}) const;
};

inline constexpr HttpClient http_Client_timeout_3sec{std::chrono::seconds(3)};

}  // namespace tarny
