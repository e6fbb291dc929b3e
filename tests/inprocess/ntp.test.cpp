// The NTP client against a fake server on loopback: what it sends, which datagrams it takes,
// and how it ends when nothing usable comes back.
#include "collect/ntp.h"
#include "support/fake_ntp_server.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace tarny {
namespace {

using namespace std::chrono_literals;
using test::FakeNtpServer;
using test::reply_fields;
using test::reply_to;

std::vector<FakeNtpServer::Answer> answer(std::string bytes, bool from_other_port = false) {
    return {{std::move(bytes), from_other_port}};
}

TEST(NtpQuery, SendsOneVersion4ClientRequestAndTakesTheReply) {
    ntp::Header fields = reply_fields();
    fields.root_delay = 0x00000200;
    fields.root_dispersion = 0x00018000;
    FakeNtpServer server(
        [&](std::string_view request) { return answer(reply_to(request, fields)); });

    ntp::QueryResult result = ntp::query(server.address(), 2s);

    ASSERT_TRUE(result) << result.error;
    ASSERT_TRUE(server.wait_for_requests(1, 2s));
    ASSERT_EQ(server.request_count(), 1u);
    const std::string request = server.requests()[0];
    ASSERT_EQ(request.size(), 48u);
    EXPECT_EQ(static_cast<unsigned char>(request[0]), 0x23);  // leap 0, version 4, client mode
    EXPECT_EQ(request.substr(1, 39), std::string(39, '\0'));
    EXPECT_NE(request.substr(40), std::string(8, '\0'));

    fields.origin_time =
        ntp::decode(
            std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()))
            ->transmit_time;
    EXPECT_EQ(result.reply->header, fields);
    EXPECT_EQ(result.reply->root_delay, 7'812'500ns);
    EXPECT_EQ(result.reply->root_dispersion, 1'500'000'000ns);
}

TEST(NtpQuery, EveryRequestCarriesFreshRandomBytes) {
    FakeNtpServer server(
        [](std::string_view request) { return answer(reply_to(request, reply_fields())); });
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(ntp::query(server.address(), 2s));
    ASSERT_TRUE(server.wait_for_requests(8, 2s));
    std::set<std::string> nonces;
    for (const std::string& request : server.requests())
        nonces.insert(request.substr(40));
    EXPECT_EQ(nonces.size(), 8u);
}

TEST(NtpQuery, ASilentServerEndsTheQueryAtItsLimitWithoutRetry) {
    FakeNtpServer server([](std::string_view) { return std::vector<FakeNtpServer::Answer>{}; });
    const auto start = std::chrono::steady_clock::now();
    ntp::QueryResult result = ntp::query(server.address(), 300ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, "read udp " + server.address() + ": i/o timeout");
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 2s);
    ASSERT_TRUE(server.wait_for_requests(1, 2s));
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(NtpQuery, IgnoresDatagramsFromAnotherPort) {
    FakeNtpServer server([](std::string_view request) {
        return answer(reply_to(request, reply_fields()), /*from_other_port=*/true);
    });
    ntp::QueryResult result = ntp::query(server.address(), 300ms);
    EXPECT_EQ(result.error, "read udp " + server.address() + ": i/o timeout");
    ASSERT_TRUE(server.wait_for_requests(1, 2s));
    EXPECT_EQ(server.answers_sent(), 1u);  // the answer was sent, and not taken
}

TEST(NtpQuery, KeepsWaitingAfterADatagramFromElsewhere) {
    FakeNtpServer server([](std::string_view request) {
        ntp::Header stranger = reply_fields();
        stranger.stratum = 9;
        ntp::Header genuine = reply_fields();
        genuine.stratum = 3;
        return std::vector<FakeNtpServer::Answer>{{reply_to(request, stranger), true},
                                                  {reply_to(request, genuine), false}};
    });
    ntp::QueryResult result = ntp::query(server.address(), 2s);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result.reply->header.stratum, 3);
}

TEST(NtpQuery, TheFirstDatagramFromTheHostDecides) {
    FakeNtpServer server([](std::string_view request) {
        ntp::Header wrong = reply_fields();
        wrong.origin_time = 0;
        std::string bad = reply_to({}, wrong);  // origin does not repeat the request's bytes
        return std::vector<FakeNtpServer::Answer>{{bad, false},
                                                  {reply_to(request, reply_fields()), false}};
    });
    const auto start = std::chrono::steady_clock::now();
    ntp::QueryResult result = ntp::query(server.address(), 2s);
    EXPECT_EQ(result.error, "server response mismatch");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // not waiting for the limit
}

TEST(NtpQuery, APortWithNothingListeningFailsAtOnce) {
    const std::string address = "127.0.0.1:" + std::to_string(test::unused_udp_port());
    const auto start = std::chrono::steady_clock::now();
    ntp::QueryResult result = ntp::query(address, 3s);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, "read udp " + address + ": Connection refused");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Shutdown must not wait for a silent host: a stop ends the query in whichever wait it is.
TEST(NtpQuery, AStopEndsTheQueryAtOnce) {
    FakeNtpServer server([](std::string_view) { return std::vector<FakeNtpServer::Answer>{}; });
    {
        SCOPED_TRACE("stopped while waiting for the reply");
        std::stop_source stop;
        std::jthread stopper([&] {
            if (server.wait_for_requests(1, 10s)) stop.request_stop();
        });
        const auto start = std::chrono::steady_clock::now();
        ntp::QueryResult result = ntp::query(server.address(), 20s, stop.get_token());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.error, "read udp " + server.address() + ": query stopped for shutdown");
    }
    {
        SCOPED_TRACE("stopped before it began");
        std::stop_source stop;
        stop.request_stop();
        ntp::QueryResult result = ntp::query(server.address(), 20s, stop.get_token());
        EXPECT_EQ(result.error, "lookup 127.0.0.1: query stopped for shutdown");
        EXPECT_EQ(server.request_count(), 1u);  // nothing sent
    }
}

// A name goes to the system's resolver on a thread of its own; its addresses come back whole.
TEST(NtpQuery, AHostNameIsLookedUpAndAsked) {
    FakeNtpServer server(
        [](std::string_view request) { return answer(reply_to(request, reply_fields())); });
    const std::string setting = "localhost:" + std::to_string(server.port());
    for (int i = 0; i < 3; ++i) {
        ntp::QueryResult result = ntp::query(setting, 2s, std::stop_source().get_token());
        // Where "localhost" is ::1 first, nothing listens there; the lookup worked all the same.
        if (result) {
            EXPECT_EQ(result.reply->header.stratum, reply_fields().stratum);
            continue;
        }
        EXPECT_TRUE(result.error.starts_with("read udp [::1]:")) << result.error;
    }
}

}  // namespace
}  // namespace tarny
