#include "collect/http_client.h"

#include "core/text.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace tarny {
namespace {

// The longest wait for activity on a transfer; libcurl's own timers and a stop cut it short.
constexpr int kPollLimitMs = 1000;
constexpr char kStoppedText[] = ": transfer stopped for shutdown";
// Redirects followed before a request counts as failed (a redirect loop ends here).
constexpr long kMaxRedirects = 10;

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, value] : headers) {
        if (equals_ignoring_case(n, name)) return &value;
    }
    return nullptr;
}

// True when the answer announces a body longer than `cap` bytes. Only an unencoded length
// says how long the decoded body will be.
bool announces_more_than(const Headers& headers, std::size_t cap) {
    const std::string* length = find_header(headers, "Content-Length");
    const std::string* encoding = find_header(headers, "Content-Encoding");
    if (length == nullptr || length->empty()) return false;
    if (encoding != nullptr && !equals_ignoring_case(*encoding, "identity")) return false;
    if (length->find_first_not_of("0123456789") != std::string::npos) return false;
    std::size_t value = 0;
    for (char c : *length) {
        const auto digit = static_cast<std::size_t>(c - '0');
        if (value > cap / 10) return true;
        value *= 10;
        if (digit > cap - value) return true;
        value += digit;
    }
    return false;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One multi handle (which keeps the connection and name-lookup caches) and one easy handle
// per thread, reused by every request of that thread.
struct ThreadHandles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;

    ThreadHandles() {
        init_curl_once();
        multi = curl_multi_init();
        easy = curl_easy_init();
    }
    ~ThreadHandles() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
    ThreadHandles(const ThreadHandles&) = delete;
    ThreadHandles& operator=(const ThreadHandles&) = delete;
};

// What the callbacks of one transfer collect.
struct Transfer {
    std::size_t body_cap = 0;
    const std::function<bool(long)>* want_body = nullptr;
    long status = 0;  // of the answer whose headers are being read
    bool has_location = false;
    bool final_headers_done = false;  // the final answer's headers are in; its body follows
    std::size_t header_bytes = 0;     // of every answer so far
    bool headers_over_cap = false;
    bool over_cap = false;
    bool body_skipped = false;
    Headers headers;
    std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // libcurl bounds each line, not the sum: an endless run of headers would be kept whole.
    if (length > kResponseHeadersCap - t->header_bytes) {
        t->headers_over_cap = true;
        return 0;  // anything but `length` makes libcurl fail the transfer
    }
    t->header_bytes += length;
    if (t->final_headers_done) return length;  // trailers of a chunked body

    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {  // a new answer: an interim one, a redirect or the final
        t->status = 0;
        t->has_location = false;
        t->headers.clear();
        if (auto blank = line.find(' '); blank != std::string_view::npos) {
            std::string_view code = line.substr(blank + 1, 3);
            if (code.size() == 3 && is_ascii_digits(code)) {
                t->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
            }
        }
    } else if (line.empty()) {  // end of this answer's headers
        const bool interim = t->status >= 100 && t->status < 200;
        const bool followed_redirect = t->status >= 300 && t->status < 400 && t->has_location;
        if (!interim && !followed_redirect) {
            t->final_headers_done = true;
            if (*t->want_body && !(*t->want_body)(t->status)) {
                t->body_skipped = true;
                return 0;  // ends the transfer before the body
            }
            if (announces_more_than(t->headers, t->body_cap)) {
                t->over_cap = true;
                return 0;
            }
        }
    } else if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
        t->headers.back().second += ' ';  // an obsolete folded continuation line
        t->headers.back().second += trim_blanks(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        if (equals_ignoring_case(name, "location")) t->has_location = true;
        t->headers.emplace_back(std::string(name),
                                std::string(trim_blanks(line.substr(colon + 1))));
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    t->final_headers_done = true;
    if (length > t->body_cap - t->body.size()) {
        t->over_cap = true;
        return 0;  // anything but `length` makes libcurl fail the transfer
    }
    t->body.append(data, length);
    return length;
}

HttpResult failure(HttpError::Stage stage, std::string text) {
    HttpResult result;
    result.error = HttpError{stage, std::move(text)};
    return result;
}

}  // namespace

const char* redirect_protocols(const std::string& url) {
    constexpr const char* kFromHttps = "https";
    init_curl_once();
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return kFromHttps;
    // The flags the transfer itself reads its address with, so both see the same scheme.
    char* scheme = nullptr;
    const bool read = curl_url_set(parsed, CURLUPART_URL, url.c_str(),
                                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    const bool from_https = !read || equals_ignoring_case(scheme, "https");
    curl_free(scheme);
    curl_url_cleanup(parsed);
    return from_https ? kFromHttps : "http,https";
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    if (const std::string* value = find_header(headers, name)) return *value;
    return std::nullopt;
}

HttpResult HttpClient::get(const std::string& url, std::size_t body_cap, std::stop_token stop,
                           const std::function<bool(long status)>& want_body) const {
    thread_local ThreadHandles handles;
    const std::string request = fmt::format("Get \"{}\"", url);
    if (stop.stop_requested()) return failure(HttpError::kRequest, request + kStoppedText);
    if (handles.multi == nullptr || handles.easy == nullptr) {
        return failure(HttpError::kRequest, request + ": cannot create a transfer handle");
    }
    CURL* easy = handles.easy;
    curl_easy_reset(easy);  // keeps the caches, forgets the options of the previous request

    Transfer transfer;
    transfer.body_cap = body_cap;
    transfer.want_body = &want_body;
    char error_text[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(url));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "tarny-server");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    if (curl_multi_add_handle(handles.multi, easy) != CURLM_OK) {
        curl_easy_reset(easy);
        return failure(HttpError::kRequest, request + ": cannot start the transfer");
    }

    // Stopping wakes the wait below at once; the wake-up may come from any thread.
    const std::stop_callback wake_on_stop(stop,
                                          [multi = handles.multi] { curl_multi_wakeup(multi); });
    std::optional<CURLcode> outcome;
    bool stopped = false;
    for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(handles.multi, &running); mc != CURLM_OK) {
            curl_multi_remove_handle(handles.multi, easy);
            curl_easy_reset(easy);
            return failure(transfer.final_headers_done ? HttpError::kBody : HttpError::kRequest,
                           request + ": " + curl_multi_strerror(mc));
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(handles.multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) outcome = msg->data.result;
        }
        if (outcome || running == 0) break;
        if (stop.stop_requested()) {
            stopped = true;
            break;
        }
        curl_multi_poll(handles.multi, nullptr, 0, kPollLimitMs, nullptr);
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(handles.multi, easy);
    const std::string error_detail = error_text;
    curl_easy_reset(easy);  // the handle keeps no pointer into this call's frame

    const HttpError::Stage stage =
        transfer.final_headers_done ? HttpError::kBody : HttpError::kRequest;
    if (stopped) return failure(stage, request + kStoppedText);
    if (!outcome) return failure(stage, request + ": transfer ended without a result");
    if (*outcome != CURLE_OK && !transfer.body_skipped) {
        if (transfer.headers_over_cap) {
            return failure(
                HttpError::kBody,
                fmt::format("response headers exceed the limit of {} bytes", kResponseHeadersCap));
        }
        if (transfer.over_cap) {
            return failure(HttpError::kBody,
                           fmt::format("response body exceeds the limit of {} bytes", body_cap));
        }
        std::string detail = !error_detail.empty() ? error_detail : curl_easy_strerror(*outcome);
        if (stage == HttpError::kBody) return failure(stage, std::move(detail));
        return failure(stage, request + ": " + detail);
    }

    HttpResult result;
    result.response.status = transfer.body_skipped ? transfer.status : status;
    result.response.headers = std::move(transfer.headers);
    result.response.body = std::move(transfer.body);
    return result;
}

}  // namespace tarny
