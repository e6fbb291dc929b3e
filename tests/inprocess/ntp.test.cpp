// The NTP client against a fake server on loopback: what it sends, which datagrams it takes,
// and how it ends when nothing usable comes back.
#include "collect/ntp.h"
#include "support/fake_ntp_server.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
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

// A query of 300 ms that no genuine reply ended: it failed at its limit, after one request.
void expect_ended_at_its_limit(const ntp::QueryResult& result,
                               std::chrono::steady_clock::duration elapsed, FakeNtpServer& server) {
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, "read udp " + server.address() + ": i/o timeout");
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 2s);
    ASSERT_TRUE(server.wait_for_requests(1, 2s));
    EXPECT_EQ(server.request_count(), 1u);  // no retry
}

TEST(NtpQuery, ASilentServerEndsTheQueryAtItsLimitWithoutRetry) {
    FakeNtpServer server([](std::string_view) { return std::vector<FakeNtpServer::Answer>{}; });
    const auto start = std::chrono::steady_clock::now();
    ntp::QueryResult result = ntp::query(server.address(), 300ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    expect_ended_at_its_limit(result, elapsed, server);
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

// What fails the reply checks (a stale or forged datagram from the host's address) is
// skipped: it must not decide the query while the genuine reply can still come.
struct NoReplyDatagram {
    const char* name;
    std::function<std::string(std::string_view request)> bytes;
    const char* reason;
};

std::string with_reply_fields(std::string_view request, void (*change)(ntp::Header&)) {
    ntp::Header fields = reply_fields();
    change(fields);
    return reply_to(request, fields);
}

const NoReplyDatagram kNoReplies[] = {
    {"origin not our bytes",
     [](std::string_view) { return reply_to({}, reply_fields()); },  // origin 0
     "server response mismatch"},
    {"origin one bit off",
     [](std::string_view request) {
         std::string bytes = reply_to(request, reply_fields());
         bytes[31] ^= 1;  // the last byte of the origin timestamp
         return bytes;
     },
     "server response mismatch"},
    {"47 bytes",
     [](std::string_view request) { return reply_to(request, reply_fields()).substr(0, 47); },
     "server response too short"},
    {"client mode",
     [](std::string_view request) {
         return with_reply_fields(request, [](ntp::Header& h) { h.mode = ntp::kModeClient; });
     },
     "invalid mode in response"},
    {"transmit time zero",
     [](std::string_view request) {
         return with_reply_fields(request,
                                  [](ntp::Header& h) { h.transmit_time = h.receive_time = 0; });
     },
     "invalid transmit time in response"},
    {"transmit before receive",
     [](std::string_view request) {
         return with_reply_fields(request,
                                  [](ntp::Header& h) { h.receive_time = h.transmit_time + 1; });
     },
     "server clock ticked backwards"},
};

ntp::Header genuine_fields() {
    ntp::Header fields = reply_fields();
    fields.stratum = 3;
    fields.root_delay = 0x00000200;
    return fields;
}

TEST(NtpQuery, ADatagramFailingTheReplyChecksIsSkippedForTheGenuineReply) {
    for (const NoReplyDatagram& c : kNoReplies) {
        SCOPED_TRACE(c.name);
        FakeNtpServer server([&](std::string_view request) {
            return std::vector<FakeNtpServer::Answer>{{c.bytes(request), false},
                                                      {reply_to(request, genuine_fields()), false}};
        });
        ntp::QueryResult result = ntp::query(server.address(), 2s);
        ASSERT_TRUE(result) << result.error;
        ASSERT_TRUE(server.wait_for_requests(1, 2s));  // noted once its answers are out
        ASSERT_EQ(server.request_count(), 1u);
        ntp::Header expected = genuine_fields();
        expected.origin_time =
            ntp::decode(
                std::span(reinterpret_cast<const std::uint8_t*>(server.requests()[0].data()),
                          server.requests()[0].size()))
                ->transmit_time;
        EXPECT_EQ(result.reply->header, expected);
        EXPECT_EQ(result.reply->root_delay, 7'812'500ns);
        EXPECT_EQ(result.skipped, 1u);
        EXPECT_EQ(result.first_skip_reason, c.reason);
    }
    {
        SCOPED_TRACE("every kind before the reply");
        FakeNtpServer server([](std::string_view request) {
            std::vector<FakeNtpServer::Answer> answers;
            for (const NoReplyDatagram& c : kNoReplies)
                answers.push_back({c.bytes(request), false});
            answers.push_back({reply_to(request, genuine_fields()), false});
            return answers;
        });
        ntp::QueryResult result = ntp::query(server.address(), 2s);
        ASSERT_TRUE(result) << result.error;
        EXPECT_EQ(result.reply->header.stratum, 3);
        EXPECT_EQ(result.skipped, std::size(kNoReplies));
        EXPECT_EQ(result.first_skip_reason, kNoReplies[0].reason);
    }
    {
        SCOPED_TRACE("a genuine reply alone skips nothing");
        FakeNtpServer server(
            [](std::string_view request) { return answer(reply_to(request, genuine_fields())); });
        ntp::QueryResult result = ntp::query(server.address(), 2s);
        ASSERT_TRUE(result) << result.error;
        EXPECT_EQ(result.skipped, 0u);
        EXPECT_EQ(result.first_skip_reason, "");
    }
}

TEST(NtpQuery, OnlyDatagramsFailingTheReplyChecksEndTheQueryAtItsLimit) {
    FakeNtpServer server([](std::string_view request) {
        std::vector<FakeNtpServer::Answer> answers;
        for (const NoReplyDatagram& c : kNoReplies)
            answers.push_back({c.bytes(request), false});
        return answers;
    });
    const auto start = std::chrono::steady_clock::now();
    ntp::QueryResult result = ntp::query(server.address(), 300ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    expect_ended_at_its_limit(result, elapsed, server);
    EXPECT_EQ(result.skipped, std::size(kNoReplies));
    EXPECT_EQ(result.first_skip_reason, kNoReplies[0].reason);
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

// A query on a thread of its own, waited for a bounded time: should a lookup escape the
// query's limit, the test fails instead of waiting with it (the resolver's end then lets the
// query go on and end by itself).
std::optional<ntp::QueryResult> bounded_query(std::string setting,
                                              std::chrono::milliseconds timeout) {
    auto outcome = std::make_shared<std::promise<ntp::QueryResult>>();
    std::future<ntp::QueryResult> result = outcome->get_future();
    std::thread([outcome, setting = std::move(setting), timeout] {
        outcome->set_value(ntp::query(setting, timeout));
    }).detach();
    if (result.wait_for(timeout + 5s) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// The name lookup counts within the query's limit: a resolver that never answers fails the
// query at its limit, and a stop ends the wait for it at once.
TEST(NtpQuery, ALookupThatNeverEndsFailsTheQueryAtItsLimit) {
    FakeNtpServer server(
        [](std::string_view request) { return answer(reply_to(request, reply_fields())); });
    const std::string setting = "ntp.stalled.test:" + std::to_string(server.port());
    std::stop_source stop;
    // Declared before the resolver, so that the resolver's end releases a query still waiting
    // before the future waits for it.
    std::future<ntp::QueryResult> query;
    test::FakeResolver resolver("127.0.0.1");
    {
        SCOPED_TRACE("at the limit");
        const auto start = std::chrono::steady_clock::now();
        query = std::async(std::launch::async, [&] { return ntp::query(setting, 300ms); });
        ASSERT_EQ(query.wait_for(5s), std::future_status::ready);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ntp::QueryResult result = query.get();
        EXPECT_FALSE(result);
        EXPECT_EQ(result.error, "lookup ntp.stalled.test: i/o timeout");
        EXPECT_GE(elapsed, 300ms);
        EXPECT_LT(elapsed, 2s);
    }
    {
        SCOPED_TRACE("stopped");
        query = std::async(std::launch::async,
                           [&] { return ntp::query(setting, 20s, stop.get_token()); });
        ASSERT_TRUE(resolver.wait_for_lookups(2, 5s));
        const auto stopping = std::chrono::steady_clock::now();
        stop.request_stop();
        ASSERT_EQ(query.wait_for(5s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
        EXPECT_EQ(query.get().error, "lookup ntp.stalled.test: query stopped for shutdown");
    }
    EXPECT_EQ(resolver.names(), (std::vector<std::string>{"ntp.stalled.test", "ntp.stalled.test"}));
    EXPECT_EQ(server.request_count(), 0u);  // nothing sent without an address
    EXPECT_EQ(ntp::pending_lookups(), 2u);  // left behind, to end by themselves

    // Once the resolver answers, the lookups left behind end and the name is asked again.
    resolver.release();
    ASSERT_TRUE(test::wait_until([] { return ntp::pending_lookups() == 0; }, 5s));
    ntp::QueryResult answered = ntp::query(setting, 2s);
    ASSERT_TRUE(answered) << answered.error;
    EXPECT_EQ(answered.reply->header.stratum, reply_fields().stratum);
}

// The lookup and the exchange share one limit: a slow lookup leaves only the rest of it.
TEST(NtpQuery, ASlowLookupLeavesOnlyTheRestOfTheLimit) {
    FakeNtpServer server([](std::string_view) { return std::vector<FakeNtpServer::Answer>{}; });
    test::FakeResolver resolver("127.0.0.1", 600ms);
    const auto start = std::chrono::steady_clock::now();
    ntp::QueryResult result = ntp::query("slow.test:" + std::to_string(server.port()), 900ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.error, "read udp " + server.address() + ": i/o timeout");
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 1400ms);  // not 600 ms of lookup and then 900 ms more
    ASSERT_TRUE(server.wait_for_requests(1, 2s));
}

// Lookups left behind by ended queries are bounded: with kMaxPendingLookups of them running,
// a query that needs a name fails at once, while an address literal needs no lookup.
TEST(NtpQuery, StalledLookupsLeftBehindAreBounded) {
    FakeNtpServer server(
        [](std::string_view request) { return answer(reply_to(request, reply_fields())); });
    const std::string setting = "ntp.stalled.test:" + std::to_string(server.port());
    test::FakeResolver resolver("127.0.0.1");
    for (std::size_t i = 0; i < ntp::kMaxPendingLookups; ++i) {
        std::optional<ntp::QueryResult> stalled = bounded_query(setting, 50ms);
        ASSERT_TRUE(stalled);
        EXPECT_EQ(stalled->error, "lookup ntp.stalled.test: i/o timeout");
    }
    EXPECT_EQ(ntp::pending_lookups(), ntp::kMaxPendingLookups);

    const auto start = std::chrono::steady_clock::now();
    std::optional<ntp::QueryResult> refused = bounded_query(setting, 2s);
    ASSERT_TRUE(refused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(refused->error, "lookup ntp.stalled.test: too many lookups still running");
    EXPECT_EQ(resolver.names().size(), ntp::kMaxPendingLookups);
    ntp::QueryResult literal = ntp::query(server.address(), 2s);
    EXPECT_TRUE(literal) << literal.error;
    EXPECT_EQ(resolver.names().size(), ntp::kMaxPendingLookups);

    resolver.release();
    ASSERT_TRUE(test::wait_until([] { return ntp::pending_lookups() == 0; }, 5s));
    ntp::QueryResult again = ntp::query(setting, 2s);
    EXPECT_TRUE(again) << again.error;
}

}  // namespace
}  // namespace tarny
