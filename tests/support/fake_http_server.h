// A fake upstream HTTP/1.1 server on 127.0.0.1 with an ephemeral port, driven per test: a
// handler decides each answer (status, headers, body) and how it is delivered (after a delay,
// dripped slowly, cut off by a connection reset). It records every request it receives.
// Everything it runs is joined by its destructor, which also ends any delay or drip at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarny::test {

struct FakeRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::vector<std::pair<std::string, std::string>> headers;

    // First value of header `name`, compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

struct FakeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Sends a Content-Length header and keeps the connection open for the next request;
    // otherwise the end of the body is marked by closing the connection.
    bool content_length = true;
    // Pause before anything of the answer is sent.
    std::chrono::milliseconds delay{0};
    // When drip_bytes > 0 the body goes out drip_bytes at a time, drip_interval before each.
    std::size_t drip_bytes = 0;
    std::chrono::milliseconds drip_interval{0};
    // Sends the headers and this many bytes of the body, then resets the connection.
    std::optional<std::size_t> reset_after_body_bytes;

    FakeResponse() = default;
    FakeResponse(int status_code, std::string body_bytes = {})
        : status(status_code), body(std::move(body_bytes)) {}

    FakeResponse& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    FakeResponse& delayed(std::chrono::milliseconds pause) {
        delay = pause;
        return *this;
    }
    FakeResponse& dripped(std::size_t bytes, std::chrono::milliseconds interval) {
        drip_bytes = bytes;
        drip_interval = interval;
        return *this;
    }
    FakeResponse& reset_after(std::size_t body_bytes) {
        reset_after_body_bytes = body_bytes;
        return *this;
    }
    FakeResponse& close_delimited() {
        content_length = false;
        return *this;
    }
};

class FakeHttpServer {
  public:
    using Handler = std::function<FakeResponse(const FakeRequest&)>;

    // Without a handler every request gets 404.
    explicit FakeHttpServer(Handler handler = {});
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    void set_handler(Handler handler);
    // From now on each new connection is sent `bytes` at once and closed, without a request
    // being read: for answers that are not HTTP at all.
    void set_raw_reply(std::string bytes);

    std::uint16_t port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:<port>"

    std::vector<FakeRequest> requests() const;
    std::size_t connections_accepted() const;
    std::vector<std::string> targets() const;
    // Waits until at least `count` requests have arrived; false when `timeout` passed first.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    void accept_loop();
    void serve(int fd);
    // Waits `duration` or until the server stops; true when it stopped.
    bool pause(std::chrono::milliseconds duration) const;
    bool send_all(int fd, std::string_view bytes) const;
    std::optional<FakeRequest> read_request(int fd, std::string& buffer) const;

    int listen_fd_ = -1;
    int stop_fd_ = -1;  // an eventfd that turns readable when the server stops
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable request_arrived_;
    Handler handler_;
    std::optional<std::string> raw_reply_;
    std::vector<FakeRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace tarny::test
