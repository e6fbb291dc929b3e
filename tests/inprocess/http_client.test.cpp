#include "collect/http_client.h"

#include "support/fake_http_server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stop_token>

namespace tarny {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The collectors' client has a 3 s limit; tests of the limit use the same client with a short one.
constexpr const HttpClient& kClient = http_Client_timeout_3sec;
constexpr HttpClient kQuickClient{std::chrono::milliseconds(500)};
constexpr std::size_t kCap = 1024;

// {"temperature_2m":21.5}, 23 bytes, gzipped into 43.
const std::string kGzippedJson(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x49\xcd\x2d\x48\x2d\x4a\x2c\x29\x2d"
    "\x4a\x8d\x37\xca\x55\xb2\x32\x32\xd4\x33\xad\x05\x00\x9e\x6f\x6c\x45\x17\x00\x00\x00",
    43);

std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

TEST(HttpClient, FollowsRedirectsAndAnswersWithTheFinalStatusHeadersAndBody) {
    FakeHttpServer server([](const FakeRequest& r) {
        if (r.target == "/start") {
            return FakeResponse(302, "<a>moved</a>")
                .header("Location", "/final?x=1")
                .header("Content-Type", "text/html");
        }
        return FakeResponse(200, std::string("\x89PNG\0bytes", 10))
            .header("Content-Type", " image/png; name=\"a b\" ")
            .header("X-Extra", "1");
    });
    HttpResult result = kClient.get(server.url() + "/start", kCap);
    ASSERT_TRUE(result.ok()) << result.error->text;
    EXPECT_EQ(result.response.status, 200);
    EXPECT_EQ(result.response.body, std::string("\x89PNG\0bytes", 10));
    EXPECT_EQ(result.response.header("content-type"), "image/png; name=\"a b\"");
    EXPECT_EQ(result.response.header("x-extra"), "1");
    EXPECT_EQ(result.response.header("Location"), std::nullopt);  // the redirect's, not kept
    EXPECT_THAT(server.targets(), ElementsAre("/start", "/final?x=1"));
}

TEST(HttpClient, ErrorStatusesAreAnswersLikeAnyOther) {
    FakeHttpServer server([](const FakeRequest&) { return FakeResponse(500, "{\"error\":1}"); });
    HttpResult result = kClient.get(server.url() + "/", kCap);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.response.status, 500);
    EXPECT_EQ(result.response.body, "{\"error\":1}");
}

TEST(HttpClient, AsksForCompressionAndDecodesIt) {
    FakeHttpServer server([](const FakeRequest&) {
        return FakeResponse(200, kGzippedJson).header("Content-Encoding", "gzip");
    });
    HttpResult result = kClient.get(server.url() + "/", kCap);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.response.body, "{\"temperature_2m\":21.5}");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_THAT(server.requests()[0].header("Accept-Encoding").value_or(""), HasSubstr("gzip"));
}

TEST(HttpClient, BodyOverTheCapIsAFailedRead) {
    FakeHttpServer server([](const FakeRequest& r) {
        if (r.target == "/fits") return FakeResponse(200, std::string(kCap, 'a'));
        if (r.target == "/over") return FakeResponse(200, std::string(kCap + 1, 'a'));
        if (r.target == "/over-unsized") {
            return FakeResponse(200, std::string(kCap + 1, 'a')).close_delimited();
        }
        // Only a length is announced; the body would take far longer than the limit.
        const std::string announced = r.target.substr(1);
        return FakeResponse(200, std::string(100, 'a'))
            .close_delimited()
            .header("Content-Length", announced)
            .dripped(1, 1s);
    });
    HttpResult fits = kClient.get(server.url() + "/fits", kCap);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(fits.response.body, std::string(kCap, 'a'));

    for (const char* path : {"/over", "/over-unsized", "/1025", "/99999999999999999999999"}) {
        const auto start = std::chrono::steady_clock::now();
        HttpResult over = kClient.get(server.url() + path, kCap);
        ASSERT_FALSE(over.ok()) << path;
        EXPECT_EQ(over.error->stage, HttpError::kBody) << path;
        EXPECT_EQ(over.error->text, "response body exceeds the limit of 1024 bytes") << path;
        EXPECT_LT(elapsed_since(start), 2s) << path;  // not waiting for the announced body
    }
    // A body announced at the cap is read, here until the limit ends it.
    HttpResult at_cap = kQuickClient.get(server.url() + "/1024", kCap);
    ASSERT_FALSE(at_cap.ok());
    EXPECT_EQ(at_cap.error->stage, HttpError::kBody);
    EXPECT_THAT(at_cap.error->text, StartsWith("Operation timed out"));
}

TEST(HttpClient, CompressedBodyIsCappedAfterDecoding) {
    // 23 bytes once decoded: within a cap of 30 although the encoded form is 43 bytes long.
    FakeHttpServer server([](const FakeRequest&) {
        return FakeResponse(200, kGzippedJson).header("Content-Encoding", "gzip");
    });
    HttpResult result = kClient.get(server.url() + "/", 30);
    ASSERT_TRUE(result.ok()) << result.error->text;
    EXPECT_EQ(result.response.body.size(), 23u);
    HttpResult over = kClient.get(server.url() + "/", 22);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error->text, "response body exceeds the limit of 22 bytes");
}

TEST(HttpClient, FailuresBeforeTheAnswerAreRequestErrorsNamingTheAddress) {
    std::string closed_url;
    {
        FakeHttpServer gone;
        closed_url = gone.url() + "/x";
    }  // nothing listens on that port any more
    FakeHttpServer loop(
        [](const FakeRequest&) { return FakeResponse(302).header("Location", "/again"); });
    FakeHttpServer to_file([](const FakeRequest&) {
        return FakeResponse(301).header("Location", "file:///etc/passwd");
    });
    FakeHttpServer silent(
        [](const FakeRequest&) { return FakeResponse(200, "late").delayed(10s); });
    FakeHttpServer not_http;
    not_http.set_raw_reply("SSH-2.0-OpenSSH_9.2\r\n");
    FakeHttpServer plain_for_tls;
    plain_for_tls.set_raw_reply("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    std::string tls_url = plain_for_tls.url() + "/";
    tls_url.replace(0, 4, "https");

    struct Case {
        std::string name;
        std::string url;
        // A pattern found in the error text after the address. libcurl words some failures
        // differently from one version to the next (7.88 in Debian 12, 8.14 in Debian 13): the
        // alternatives are those wordings.
        std::string reason;
        const HttpClient& client = kClient;
    };
    const Case cases[] = {
        {"connection refused", closed_url, "(Couldn't|Could not) connect"},
        {"redirect loop", loop.url() + "/again", "Maximum \\(10\\) redirects followed"},
        {"redirect to another scheme", to_file.url() + "/",
         "Protocol \"file\" (not supported|disabled)"},
        {"no answer within the limit", silent.url() + "/", "timed out", kQuickClient},
        {"not HTTP", not_http.url() + "/", "HTTP/0\\.9"},
        {"TLS handshake with a plain HTTP server", tls_url, "SSL"},
        {"malformed address", "http://exa mple.com:99999/", "URL"},
    };
    for (const Case& c : cases) {
        HttpResult result = c.client.get(c.url, kCap);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error->stage, HttpError::kRequest) << c.name << ": " << result.error->text;
        EXPECT_THAT(result.error->text, StartsWith("Get \"" + c.url + "\": ")) << c.name;
        EXPECT_THAT(result.error->text, ContainsRegex(c.reason)) << c.name;
    }
    EXPECT_EQ(loop.targets().size(), 11u);  // the first request and ten redirects
}

TEST(HttpClient, FailuresWhileReadingTheBodyAreBodyErrors) {
    FakeHttpServer server([](const FakeRequest& r) {
        if (r.target == "/drip") return FakeResponse(200, std::string(100, 'd')).dripped(1, 100ms);
        if (r.target == "/reset") return FakeResponse(200, std::string(500, 'r')).reset_after(100);
        return FakeResponse(200, std::string(500, 't')).close_delimited().reset_after(100);
    });
    const std::pair<std::string, std::string> cases[] = {
        {"/drip", "Operation timed out after "},
        {"/reset", "Recv failure: Connection reset by peer"},
        {"/reset-unsized", "Recv failure: Connection reset by peer"},
    };
    for (const auto& [path, reason] : cases) {
        HttpResult result = kQuickClient.get(server.url() + path, kCap);
        ASSERT_FALSE(result.ok()) << path;
        EXPECT_EQ(result.error->stage, HttpError::kBody) << path << ": " << result.error->text;
        EXPECT_THAT(result.error->text, StartsWith(reason)) << path;
    }
}

TEST(HttpClient, TheLimitCoversTheWholeExchange) {
    // Headers come in at once, but the body takes longer than the limit.
    FakeHttpServer server([](const FakeRequest&) {
        return FakeResponse(200, std::string(100, 'x')).dripped(1, 50ms);
    });
    const auto start = std::chrono::steady_clock::now();
    HttpResult result = kQuickClient.get(server.url() + "/", kCap);
    const auto took = elapsed_since(start);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->stage, HttpError::kBody);
    EXPECT_GE(took, 490ms);
    EXPECT_LT(took, 2500ms);  // far less than the 5 s that the whole body takes
}

TEST(HttpClient, AnswerWhoseBodyIsNotWantedEndsAfterItsHeaders) {
    FakeHttpServer server([](const FakeRequest&) {
        // Reading this body would take longer than the limit.
        return FakeResponse(404, std::string(100, 'x'))
            .header("Content-Type", "text/plain")
            .dripped(1, 50ms);
    });
    HttpResult result =
        kClient.get(server.url() + "/", kCap, {}, [](long status) { return status == 200; });
    ASSERT_TRUE(result.ok()) << result.error->text;
    EXPECT_EQ(result.response.status, 404);
    EXPECT_EQ(result.response.header("Content-Type"), "text/plain");
    EXPECT_EQ(result.response.body, "");
}

TEST(HttpClient, StoppingTheTokenEndsAStalledTransferAtOnce) {
    FakeHttpServer server([](const FakeRequest& r) {
        if (r.target == "/no-answer") return FakeResponse(200, "late").delayed(20s);
        return FakeResponse(200, std::string(100, 'x')).dripped(1, 1s);  // headers at once
    });
    struct Case {
        const char* path;
        HttpError::Stage stage;
    };
    for (const Case c :
         {Case{"/no-answer", HttpError::kRequest}, Case{"/drip", HttpError::kBody}}) {
        SCOPED_TRACE(c.path);
        const std::string url = server.url() + c.path;
        std::stop_source shutdown;
        std::promise<void> headers_in;
        auto transfer = std::async(std::launch::async, [&] {
            return kClient.get(url, kCap, shutdown.get_token(), [&](long) {
                headers_in.set_value();
                return true;
            });
        });
        if (c.stage == HttpError::kBody) {
            ASSERT_EQ(headers_in.get_future().wait_for(5s), std::future_status::ready);
        } else {
            ASSERT_TRUE(server.wait_for_requests(1));
        }
        const auto start = std::chrono::steady_clock::now();
        shutdown.request_stop();
        ASSERT_EQ(transfer.wait_for(5s), std::future_status::ready);
        EXPECT_LT(elapsed_since(start), 500ms);  // well inside the 3 s limit and the stall
        HttpResult result = transfer.get();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error->stage, c.stage);
        EXPECT_EQ(result.error->text, "Get \"" + url + "\": transfer stopped for shutdown");
    }
}

TEST(HttpClient, AStoppedTokenSendsNothing) {
    FakeHttpServer server([](const FakeRequest& r) { return FakeResponse(200, r.target); });
    std::stop_source shutdown;
    shutdown.request_stop();
    HttpResult stopped = kClient.get(server.url() + "/stopped", kCap, shutdown.get_token());
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error->stage, HttpError::kRequest);
    EXPECT_EQ(stopped.error->text,
              "Get \"" + server.url() + "/stopped\": transfer stopped for shutdown");
    // A request after it on the same thread is answered, and is the only one the server saw.
    ASSERT_TRUE(kClient.get(server.url() + "/after", kCap).ok());
    EXPECT_THAT(server.targets(), ElementsAre("/after"));
}

TEST(HttpClient, ReusesTheConnectionForRequestsOfOneThread) {
    FakeHttpServer server([](const FakeRequest& r) { return FakeResponse(200, r.target); });
    for (int i = 0; i < 3; ++i) {
        HttpResult result = kClient.get(server.url() + "/" + std::to_string(i), kCap);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.response.body, fmt::format("/{}", i));
    }
    EXPECT_EQ(server.connections_accepted(), 1u);
}

// From an https address a redirect may lead only to https: an answer must not move the
// exchange to plain text. From http, both stay open (upstream addresses may be http).
TEST(HttpClient, RedirectsFromHttpsMayLeadOnlyToHttps) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://api.open-meteo.com/v1/forecast?latitude=1", "https"},
        {"HTTPS://example.com/", "https"},
        {"HtTpS://example.com:8443/x?y=1", "https"},
        {"http://127.0.0.1:8080/api/data", "http,https"},
        {"HTTP://example.com/", "http,https"},
        {"example.com/path", "http,https"},  // no scheme: libcurl takes it for http
        // Unreadable addresses fail before any redirect; the narrower list all the same.
        {"http://exa mple.com:99999/", "https"},
        {"", "https"},
    };
    for (const auto& [url, protocols] : cases)
        EXPECT_EQ(redirect_protocols(url), protocols) << url;
}

TEST(HttpClient, RedirectsFromHttpAreFollowedToHttpAndHttps) {
    FakeHttpServer target([](const FakeRequest& r) { return FakeResponse(200, "at " + r.target); });
    // Plain HTTP where TLS is expected: a followed redirect fails in the handshake.
    FakeHttpServer plain_for_tls;
    plain_for_tls.set_raw_reply("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    FakeHttpServer origin([&](const FakeRequest& r) {
        if (r.target == "/to-http") {
            return FakeResponse(302).header("Location", target.url() + "/final");
        }
        std::string https = plain_for_tls.url() + "/tls";
        https.replace(0, 4, "https");
        return FakeResponse(301).header("Location", https);
    });

    HttpResult followed = kClient.get(origin.url() + "/to-http", kCap);
    ASSERT_TRUE(followed.ok()) << followed.error->text;
    EXPECT_EQ(followed.response.status, 200);
    EXPECT_EQ(followed.response.body, "at /final");

    HttpResult to_https = kClient.get(origin.url() + "/to-https", kCap);
    ASSERT_FALSE(to_https.ok());
    EXPECT_EQ(to_https.error->stage, HttpError::kRequest);
    EXPECT_THAT(to_https.error->text, HasSubstr("SSL"));
    EXPECT_THAT(to_https.error->text, Not(HasSubstr("Protocol")));
    EXPECT_THAT(origin.targets(), ElementsAre("/to-http", "/to-https"));
}

// An answer head of exactly `size` bytes, status line and blank line included, with a body.
std::string head_of_size(std::size_t size) {
    const std::string start = "HTTP/1.1 200 OK\r\n";
    const std::string end = "Content-Length: 2\r\n\r\n";
    std::string head = start;
    for (int i = 0; head.size() + end.size() < size; ++i) {
        std::string line = fmt::format("X-Pad-{}: ", i);
        const std::size_t room = size - end.size() - head.size();
        // Lines of about 1000 bytes; the last one takes the rest (at least its name and ": ").
        std::size_t value = std::min<std::size_t>(1000, room - line.size() - 2);
        if (room - line.size() - 2 - value < line.size() + 3) value = room - line.size() - 2;
        head += line + std::string(value, 'p') + "\r\n";
    }
    return head + end;
}

// All header lines of an exchange together, redirects included, are capped at 64 KiB: over
// it the read fails as a body over its cap does.
TEST(HttpClient, ResponseHeadersOverTheirCapAreAFailedRead) {
    const std::string over_text = "response headers exceed the limit of 65536 bytes";
    ASSERT_EQ(kResponseHeadersCap, 65536u);
    for (const std::size_t size : {std::size_t{100}, kResponseHeadersCap - 1, kResponseHeadersCap,
                                   kResponseHeadersCap + 1, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        const std::string head = head_of_size(size);
        ASSERT_EQ(head.size(), size);
        FakeHttpServer server;
        server.set_raw_reply(head + "ok");
        const auto start = std::chrono::steady_clock::now();
        HttpResult result = kClient.get(server.url() + "/", kCap);
        if (size <= kResponseHeadersCap) {
            ASSERT_TRUE(result.ok()) << result.error->text;
            EXPECT_EQ(result.response.body, "ok");
            EXPECT_EQ(result.response.header("X-Pad-0").value_or("").substr(0, 1), "p");
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error->stage, HttpError::kBody);
            EXPECT_EQ(result.error->text, over_text);
            EXPECT_LT(elapsed_since(start), 2s);
        }
    }

    // 40 KiB of headers in each answer: within the cap alone, over it together.
    FakeHttpServer redirecting([](const FakeRequest& r) {
        FakeResponse response = r.target == "/start"
                                    ? FakeResponse(302).header("Location", "/final")
                                    : FakeResponse(200, "final");
        for (int i = 0; i < 40; ++i)
            response.header(fmt::format("X-Pad-{}", i), std::string(1000, 'p'));
        return response;
    });
    HttpResult alone = kClient.get(redirecting.url() + "/final", kCap);
    ASSERT_TRUE(alone.ok()) << alone.error->text;
    EXPECT_EQ(alone.response.body, "final");
    HttpResult together = kClient.get(redirecting.url() + "/start", kCap);
    ASSERT_FALSE(together.ok());
    EXPECT_EQ(together.error->stage, HttpError::kBody);
    EXPECT_EQ(together.error->text, over_text);
    EXPECT_THAT(redirecting.targets(), ElementsAre("/final", "/start", "/final"));

    // Each request has a cap of its own: the thread's next request is not charged for these.
    HttpResult next = kClient.get(redirecting.url() + "/final", kCap);
    EXPECT_TRUE(next.ok()) << next.error->text;
}

}  // namespace
}  // namespace tarny
