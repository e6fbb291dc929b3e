// The clock-accuracy measurement against two fake NTP servers standing in for the local
// daemon and the fallback host: the stored text and every log line, byte for byte.
#include "collect/accuracy.h"
#include "collect/workers.h"
#include "status/counters.h"
#include "store/settings.h"
#include "store/stores.h"
#include "support/fake_ntp_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tarny {
namespace {

using namespace std::chrono_literals;
using test::FakeNtpServer;
using Answers = std::vector<FakeNtpServer::Answer>;

// Long enough for a loaded test machine; only the silent cases wait it out.
constexpr auto kTimeout = 1000ms;
// NTP timestamps are 64-bit fixed point with whole seconds in the upper 32 bits, so 2^32 units
// make one second and a single unit is 2^-32 s.
constexpr std::uint64_t kSecond = std::uint64_t{1} << 32;

// An empty list of answers sends nothing back, yet the server still counts the request, which lets
// tests assert that a silent host was asked.
FakeNtpServer::Responder silent() {
    return [](std::string_view) { return Answers{}; };
}

// Answers every request with `fields`, then lets `mangle` change the bytes.
FakeNtpServer::Responder replying(
    std::function<void(ntp::Header&)> change,
    std::function<void(std::string&)> mangle = [](std::string&) {}, bool from_other_port = false) {
    // The lambda copies both callbacks because the server calls it long after this function has
    // returned. Each request starts from fresh reply_fields(): `change` edits the header before it
    // is encoded, `mangle` then edits the encoded bytes, for damage a header cannot express, such
    // as a shortened datagram.
    return [=](std::string_view request) {
        ntp::Header fields = test::reply_fields();
        change(fields);
        std::string bytes = test::reply_to(request, fields);
        mangle(bytes);
        return Answers{{bytes, from_other_port}};
    };
}

// Root delay 3.204345 ms, root dispersion 12.496948 ms: margin 1.602172 + 12.496948 ms.
void usual(ntp::Header& h) {
    // The fields are 16.16 fixed-point seconds: 210 / 65536 s = 3.204345 ms and 819 / 65536 s =
    // 12.496948 ms. The margin is half the delay plus the dispersion, 14.099 ms, cut to the "14"
    // expected throughout.
    h.root_delay = 210;
    h.root_dispersion = 819;
}

// Puts the global settings and stores back around each test, and builds the expected log lines so
// that a test can compare the whole output as one string.
class AccuracyTest : public ::testing::Test {
  protected:
    // The copy has to come before a test body assigns the host settings, since those are written
    // straight into the global.
    void SetUp() override {
        saved_ = settings;
        reset_stores();
    }
    // googletest runs this after the test body's locals are destroyed, so a guard in the body that
    // stops the workers has done so before the settings change back.
    void TearDown() override {
        settings = saved_;
        reset_stores();
    }

    // Runs one measurement with the given hosts and returns what it wrote to standard output.
    std::string measure(const std::string& host, const std::string& fallback) {
        // The hosts stay in the global after the call, and the next measure() overwrites both.
        settings.ntp_host = host;
        settings.ntp_fallback_host = fallback;
        // googletest allows one stdout capture at a time, so measure() must not be called while
        // another CaptureStdout() is open.
        testing::internal::CaptureStdout();
        // Runs on the calling thread and returns when the measurement has ended, so the captured
        // text is complete and the store can be read straight after.
        f_measure_accuracy(kTimeout);
        return testing::internal::GetCapturedStdout();
    }

    // Expected when the first host gave no reply and a fallback is set. It starts with "# " and
    // has no blank before the newline, unlike the warning.
    static std::string notice(const std::string& host, const std::string& fallback) {
        return "# f_http_get_accuracy() (notice) NTP query found no daemon on " + host +
               ", trying '" + fallback + "' in case we are inside a Container ...\n";
    }
    // Names the host of the last query made: the fallback where one is set, otherwise the first
    // host. The blank before the newline is part of the expected text.
    static std::string warning(const std::string& fallback, const std::string& error) {
        return "f_http_get_accuracy() (warning) ntp.Query('" + fallback + "') : " + error + " \n";
    }
    // One line covers a whole query: `count` is the number of datagrams skipped, and `first` is
    // the reason for the earliest of them alone.
    static std::string skipped(const std::string& host, int count, const std::string& first) {
        return "f_http_get_accuracy() (notice) ntp.Query('" + host + "') : skipped " +
               std::to_string(count) + (count == 1 ? " datagram" : " datagrams") +
               " failing the reply checks, the first: " + first + " \n";
    }
    // All three arguments are strings, so the compiler will not notice a swap: dispersion comes
    // before delay, as in the log. The extra blanks after "Root Delay:" are compared too.
    static std::string reply_lines(const std::string& dispersion, const std::string& delay,
                                   const std::string& margin) {
        return "f_http_get_accuracy() Root Dispersion: " + dispersion + "\n" +
               "f_http_get_accuracy() Root Delay:      " + delay + "\n" +
               "f_http_get_accuracy() Total Margin of Error: " + margin + " \n";
    }

  private:
    Settings saved_;
};

// One reply from the first host and what must be logged for it. The three figures are expected
// even when the reply is judged invalid, because they are logged before the verdict.
struct AnsweredCase {
    const char* name;
    // Applied on top of reply_fields(), so a field left alone keeps its default. The 9901 ms case,
    // for example, sets the dispersion only and expects a delay of "0s".
    std::function<void(ntp::Header&)> change;
    const char* dispersion;
    const char* delay;
    // Whole milliseconds of delay / 2 + dispersion, with the fraction dropped rather than rounded.
    const char* margin;
    const char* reason;  // nullptr: the reply is valid and the margin is stored
};

// The first host answers; whatever its reply says, the fallback host is never asked.
TEST_F(AccuracyTest, AReplyFromTheFirstHostIsLoggedAndTestedAndStored) {
    const AnsweredCase cases[] = {
        {"valid", usual, "12.496948ms", "3.204345ms", "14", nullptr},
        {"delay 0 and dispersion 0",
         [](ntp::Header& h) {
             h.root_delay = 0;
             h.root_dispersion = 0;
         },
         "0s", "0s", "0", nullptr},
        {"sum just below 1 ms",
         [](ntp::Header& h) {
             // One unit is 15.258 µs, so the sum is 7.629 + 991.821 = 999.450 µs. Truncation gives
             // 0 where rounding would give 1.
             h.root_delay = 1;
             h.root_dispersion = 65;
         },
         "991.821µs", "15.258µs", "0", nullptr},
        {"sum just over 1 ms",
         [](ntp::Header& h) {
             // One more unit of delay adds half a unit to the sum: 15.258 + 991.821 = 1007.079 µs,
             // which crosses to 1.
             h.root_delay = 2;
             h.root_dispersion = 65;
         },
         "991.821µs", "30.517µs", "1", nullptr},
        {"delay 2 s and dispersion 15 s",
         [](ntp::Header& h) {
             // The upper 16 bits hold whole seconds: 2 s / 2 + 15 s = 16 s, the largest sum in
             // this table that is still accepted.
             h.root_delay = 0x00020000;
             h.root_dispersion = 0x000f0000;
         },
         "15s", "2s", "16000", nullptr},
        {"margin of exactly 9901 ms", [](ntp::Header& h) { h.root_dispersion = 648880; },
         "9.901123046s", "0s", "9901", nullptr},
        {"margin of exactly 9902 ms", [](ntp::Header& h) { h.root_dispersion = 648940; },
         "9.902038574s", "0s", "9902", nullptr},
        {"dispersion just over the limit",
         [](ntp::Header& h) {
             // One unit of dispersion, about 15 µs, above the accepted case before it. The reply
             // turns invalid while the margin in whole milliseconds remains 16000.
             h.root_delay = 0x00020000;
             h.root_dispersion = 0x000f0001;
         },
         "15.000015258s", "2s", "16000", "invalid dispersion in response"},
        {"root dispersion 0xffff.ffff",
         [](ntp::Header& h) {
             // The largest value the field can hold, 65535.999984741 s. Its 65535999 ms shows that
             // the sum must not overflow or wrap on the way to the log.
             h.root_delay = 0;
             h.root_dispersion = 0xffffffff;
         },
         "18h12m15.999984741s", "0s", "65535999", "invalid dispersion in response"},
        {"kiss of death",
         [](ntp::Header& h) {
             // Starting from usual() keeps delay and dispersion acceptable, so the stratum is the
             // one thing that can make this reply invalid. The cases below do the same.
             usual(h);
             h.stratum = 0;
         },
         "12.496948ms", "3.204345ms", "14", "kiss of death received"},
        {"stratum 16",
         [](ntp::Header& h) {
             usual(h);
             h.stratum = 16;
         },
         "12.496948ms", "3.204345ms", "14", "invalid stratum in response"},
        {"leap indicator 3",
         [](ntp::Header& h) {
             usual(h);
             h.leap = 3;
         },
         "12.496948ms", "3.204345ms", "14", "invalid leap second in response"},
        {"reference older than 2^17 s",
         [](ntp::Header& h) {
             usual(h);
             // 131072 is 2^17, so the reference lies 2^17 s plus a single 2^-32 s unit before the
             // transmit time, the smallest step past the accepted age.
             h.reference_time = h.transmit_time - 131072 * kSecond - 1;
         },
         "12.496948ms", "3.204345ms", "14", "server clock not fresh"},
        {"reference exactly 2^17 s old",
         [](ntp::Header& h) {
             usual(h);
             // The boundary itself is accepted: the age has to exceed 2^17 s before the clock
             // counts as not fresh.
             h.reference_time = h.transmit_time - 131072 * kSecond;
         },
         "12.496948ms", "3.204345ms", "14", nullptr},
        {"transmit before reference",
         [](ntp::Header& h) {
             usual(h);
             h.reference_time = h.transmit_time + kSecond;
         },
         "12.496948ms", "3.204345ms", "14", "invalid time reported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New servers for each case start their request counts at zero, so the counts below belong
        // to this case alone.
        FakeNtpServer local(replying(c.change));
        // The fallback would answer validly, so a query sent to it by mistake would show up in its
        // count and in the log.
        FakeNtpServer fallback(replying(usual));
        // A marker no measurement produces: a run that fails to write the store cannot pass on the
        // value left by the previous case.
        f_store_accuracy("previous");

        std::string log = measure(local.address(), fallback.address());

        std::string expected = reply_lines(c.dispersion, c.delay, c.margin);
        // The outcome adds one last line: the margin again for a valid reply, or the reason for an
        // invalid one.
        if (c.reason == nullptr) {
            expected += "f_http_get_accuracy() margin = " + std::string(c.margin) + " \n";
        } else {
            expected += "f_http_get_accuracy() Warning: Clock may not be reliable: " +
                        std::string(c.reason) + "\n";
        }
        EXPECT_EQ(log, expected);
        // An invalid reply stores the code 9902 in place of its margin. A valid margin of 9901 or
        // 9902 ms stores the same text as a code, so in those cases it is the log line that tells
        // them apart.
        EXPECT_EQ(f_copy_accuracy(), c.reason == nullptr ? c.margin : "9902");
        ASSERT_TRUE(local.wait_for_requests(1, 2s));
        EXPECT_EQ(local.request_count(), 1u);
        EXPECT_EQ(fallback.request_count(), 0u);
    }
}

// One way in which the first host can fail to give a usable reply. Unlike an invalid reply, which
// ends the measurement with 9902, these lead on to the fallback host.
struct NoReplyCase {
    const char* name;
    FakeNtpServer::Responder local;
    // When set, the query goes to an unused port and `local` plays no part.
    bool nothing_listening = false;
    // Why the datagram that came failed the reply checks; it was skipped, with one line.
    const char* skipped = nullptr;
};

// The first host gives nothing that counts as a reply; the fallback host answers validly.
TEST_F(AccuracyTest, WithoutAReplyFromTheFirstHostTheFallbackIsAskedOnce) {
    // Each damaged reply breaks one rule. "Transmit time zero" clears the receive time as well, or
    // transmit would also lie before receive. The datagram from another port has no skip text: it
    // is ignored without being counted as skipped.
    const NoReplyCase cases[] = {
        {"silence", silent()},
        {"nothing listening", silent(), true},
        {"47 bytes", replying(usual, [](std::string& b) { b.pop_back(); }), false,
         "server response too short"},
        // byte 31: the last of the origin timestamp
        {"wrong origin", replying(usual, [](std::string& b) { b[31] ^= 1; }), false,
         "server response mismatch"},
        {"client mode", replying([](ntp::Header& h) { h.mode = 3; }), false,
         "invalid mode in response"},
        {"transmit time zero",
         replying([](ntp::Header& h) { h.transmit_time = h.receive_time = 0; }), false,
         "invalid transmit time in response"},
        {"transmit before receive",
         replying([](ntp::Header& h) { h.receive_time = h.transmit_time + 1; }), false,
         "server clock ticked backwards"},
        {"from another port", replying(
                                  usual, [](std::string&) {}, /*from_other_port=*/true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNtpServer local(c.local);
        FakeNtpServer fallback(replying(usual));
        // A server is built in every case, but with nothing listening its address is replaced by a
        // port that no socket holds.
        const std::string local_address =
            c.nothing_listening ? "127.0.0.1:" + std::to_string(test::unused_udp_port())
                                : local.address();
        f_store_accuracy("previous");

        std::string log = measure(local_address, fallback.address());

        // The skip line belongs to the first query and so stands before the notice that announces
        // the second.
        const std::string skip_line =
            c.skipped == nullptr ? "" : skipped(local_address, 1, c.skipped);
        EXPECT_EQ(log, skip_line + notice(local_address, fallback.address()) +
                           reply_lines("12.496948ms", "3.204345ms", "14") +
                           "f_http_get_accuracy() margin = 14 \n");
        EXPECT_EQ(f_copy_accuracy(), "14");
        // Without a listener the local server was never addressed, and waiting for a request there
        // would fail the test.
        if (!c.nothing_listening) {
            ASSERT_TRUE(local.wait_for_requests(1, 2s));
            EXPECT_EQ(local.request_count(), 1u);
        }
        ASSERT_TRUE(fallback.wait_for_requests(1, 2s));
        EXPECT_EQ(fallback.request_count(), 1u);
    }
}

// A fallback reply that arrives but is invalid gives 9902, not 9901: the code tells an unreliable
// clock from no reply at all.
TEST_F(AccuracyTest, TheFallbackReplyFacesTheSameValidityTest) {
    FakeNtpServer local(silent());
    FakeNtpServer fallback(replying([](ntp::Header& h) {
        usual(h);
        h.stratum = 0;
    }));
    std::string log = measure(local.address(), fallback.address());
    EXPECT_EQ(log, notice(local.address(), fallback.address()) +
                       reply_lines("12.496948ms", "3.204345ms", "14") +
                       "f_http_get_accuracy() Warning: Clock may not be reliable: kiss of death "
                       "received\n");
    EXPECT_EQ(f_copy_accuracy(), "9902");
}

// With a fallback set, the first host's failure shows only as the notice; the warning carries the
// fallback's error. All three ways of failing store 9901.
TEST_F(AccuracyTest, NeitherHostAnswering) {
    {
        SCOPED_TRACE("both silent");
        FakeNtpServer local(silent());
        FakeNtpServer fallback(silent());
        std::string log = measure(local.address(), fallback.address());
        EXPECT_EQ(log, notice(local.address(), fallback.address()) +
                           warning(fallback.address(),
                                   "read udp " + fallback.address() + ": i/o timeout"));
        EXPECT_EQ(f_copy_accuracy(), "9901");
    }
    {
        SCOPED_TRACE("nothing listening on either");
        // The block before left 9901 in the store, so a different value is needed to show that
        // this run writes it again.
        f_store_accuracy("14");
        const std::string local = "127.0.0.1:" + std::to_string(test::unused_udp_port());
        const std::string fallback = "127.0.0.1:" + std::to_string(test::unused_udp_port());
        std::string log = measure(local, fallback);
        EXPECT_EQ(log, notice(local, fallback) +
                           warning(fallback, "read udp " + fallback + ": Connection refused"));
        EXPECT_EQ(f_copy_accuracy(), "9901");
    }
    {
        SCOPED_TRACE("fallback setting unusable");
        f_store_accuracy("14");
        FakeNtpServer local(silent());
        // Port 0 cannot be queried, so the error is about the address itself. It appears only
        // after the first host has been tried.
        std::string log = measure(local.address(), "127.0.0.1:0");
        EXPECT_EQ(log, notice(local.address(), "127.0.0.1:0") +
                           warning("127.0.0.1:0", "address '127.0.0.1:0': invalid port"));
        EXPECT_EQ(f_copy_accuracy(), "9901");
    }
}

// Datagrams from the host that fail the reply checks are skipped until the genuine reply or
// the query's limit, with one line for each query however many came.
TEST_F(AccuracyTest, DatagramsFailingTheReplyChecksAreSkippedWithOneLine) {
    // Builds a responder that sends `wrong` datagrams with a zero origin timestamp, which cannot
    // match the request, and then, if asked, one reply that does match.
    auto wrong_then = [](int wrong, bool genuine_after) {
        return [=](std::string_view request) {
            ntp::Header fields = test::reply_fields();
            usual(fields);
            Answers answers;
            for (int i = 0; i < wrong; ++i)
                answers.push_back({test::reply_to({}, fields), false});  // origin 0
            if (genuine_after) answers.push_back({test::reply_to(request, fields), false});
            return answers;
        };
    };
    const std::string reply =
        reply_lines("12.496948ms", "3.204345ms", "14") + "f_http_get_accuracy() margin = 14 \n";
    {
        SCOPED_TRACE("three wrong ones, then the reply");
        FakeNtpServer local(wrong_then(3, true));
        FakeNtpServer fallback(replying(usual));
        std::string log = measure(local.address(), fallback.address());
        // Three skipped datagrams give one line with their count, written ahead of the lines for
        // the genuine reply.
        EXPECT_EQ(log, skipped(local.address(), 3, "server response mismatch") + reply);
        EXPECT_EQ(f_copy_accuracy(), "14");
        EXPECT_EQ(fallback.request_count(), 0u);
    }
    {
        SCOPED_TRACE("wrong ones from both hosts, the fallback's followed by the reply");
        // No genuine reply follows, so the first query has to run to its full limit: a wrong
        // datagram must not end it early.
        FakeNtpServer local(wrong_then(2, false));
        FakeNtpServer fallback(wrong_then(1, true));
        const auto start = std::chrono::steady_clock::now();
        std::string log = measure(local.address(), fallback.address());
        EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout);  // the first host's limit
        EXPECT_EQ(log, skipped(local.address(), 2, "server response mismatch") +
                           notice(local.address(), fallback.address()) +
                           skipped(fallback.address(), 1, "server response mismatch") + reply);
        EXPECT_EQ(f_copy_accuracy(), "14");
    }
    {
        SCOPED_TRACE("only wrong ones, no fallback");
        FakeNtpServer local(wrong_then(2, false));
        // With no fallback the skip line is followed directly by the warning, which names the
        // first host.
        std::string log = measure(local.address(), "");
        EXPECT_EQ(log,
                  skipped(local.address(), 2, "server response mismatch") +
                      warning(local.address(), "read udp " + local.address() + ": i/o timeout"));
        EXPECT_EQ(f_copy_accuracy(), "9901");
    }
}

// A resolver that never answers holds the measurement no longer than the query's limit: the
// lookup counts within it.
TEST_F(AccuracyTest, ANameLookupThatNeverEndsCountsWithinTheQueryLimit) {
    FakeNtpServer fallback(replying(usual));
    // Declared before the resolver, whose end releases a measurement still waiting before the
    // future waits for it: the test stays bounded should the lookup escape the limit.
    std::future<std::string> measuring;
    test::FakeResolver resolver;
    struct Case {
        const char* name;
        std::string fallback;
        std::string log;
        const char* stored;
    };
    const Case cases[] = {
        {"then the fallback host", fallback.address(),
         notice("ntp.stalled.test", fallback.address()) +
             reply_lines("12.496948ms", "3.204345ms", "14") +
             "f_http_get_accuracy() margin = 14 \n",
         "14"},
        {"no fallback", "", warning("ntp.stalled.test", "lookup ntp.stalled.test: i/o timeout"),
         "9901"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        // measure() runs on its own thread so that the test can give up waiting. The fallback is
        // copied into the lambda, which therefore does not depend on the loop variable.
        measuring = std::async(std::launch::async, [this, fallback = c.fallback] {
            return measure("ntp.stalled.test", fallback);
        });
        // If this fails, the early return destroys the resolver first and releases the lookup. The
        // future from std::async then waits for its thread, which can end.
        ASSERT_EQ(measuring.wait_for(kTimeout + 5s), std::future_status::ready);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(measuring.get(), c.log);
        EXPECT_EQ(f_copy_accuracy(), c.stored);
        // The first query uses up its 1000 ms and a live fallback answers quickly, so a run should
        // take between 1000 and 2500 ms with or without a fallback.
        EXPECT_GE(elapsed, kTimeout);
        EXPECT_LT(elapsed, kTimeout + 1500ms);
    }
    // One lookup for each of the two measurements; the fallback, given as a numeric address, needs
    // none.
    EXPECT_EQ(resolver.names(), (std::vector<std::string>{"ntp.stalled.test", "ntp.stalled.test"}));
}

// On the workers: a measurement whose lookups never end still ends at its limits, and the
// workers' stop (shutdown) waits for no lookup, ended query or not.
TEST_F(AccuracyTest, NameLookupsThatNeverEndHoldNeitherTheWorkersNorTheirStop) {
    test::FakeResolver resolver;
    // The settings are assigned directly because the measurement runs on a worker here and not
    // through measure().
    settings.ntp_host = "ntp.stalled.test";
    settings.ntp_fallback_host = "fallback.stalled.test";
    test::CapturedStdout capture;
    start_workers();
    // A test that ends early still stops its runs, before the resolver lets them go on.
    struct StopWorkersAtEnd {
        // Locals are destroyed in reverse order, so the workers stop before the capture and the
        // resolver go. On the normal path this is a second stop_workers(), which must be harmless.
        ~StopWorkersAtEnd() { stop_workers(); }
    } stop_at_end;

    f_store_accuracy("previous");
    ASSERT_TRUE(start_accuracy_measurement(kTimeout));
    // Both lookups stall and each query has its own limit, so the run takes about 2 * kTimeout;
    // the 3 s are slack.
    ASSERT_TRUE(test::wait_until([] { return f_copy_accuracy() == "9901"; }, 2 * kTimeout + 3s));

    f_store_accuracy("previous");
    // The result can be visible in the store shortly before the finished run gives up its place,
    // so the start is retried until it is accepted.
    ASSERT_TRUE(test::wait_until([] { return start_accuracy_measurement(20s); }, 5s));
    // Two lookups came from the first measurement; the third shows that the second one is now
    // stalled on its first host.
    ASSERT_TRUE(resolver.wait_for_lookups(3, 5s));
    const auto stopping = std::chrono::steady_clock::now();
    stop_workers();
    // The running query has a limit of 20 s, so finishing within 1 s means that the stop ended it
    // and not its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    EXPECT_EQ(f_copy_accuracy(), "previous");
    EXPECT_EQ(ntp::pending_lookups(), 3u);  // still stalled, left to end by themselves
    // These lines come from the first measurement alone; the stopped one adds nothing.
    EXPECT_EQ(capture.take(),
              notice("ntp.stalled.test", "fallback.stalled.test") +
                  warning("fallback.stalled.test", "lookup fallback.stalled.test: i/o timeout"));
    EXPECT_EQ(resolver.names(),
              (std::vector<std::string>{"ntp.stalled.test", "fallback.stalled.test",
                                        "ntp.stalled.test"}));
}

// Outside a container the fallback setting is empty: a first host without a reply is the end
// of the measurement, with the warning naming that host and no notice line.
TEST_F(AccuracyTest, AnEmptyFallbackSettingAsksNoSecondHost) {
    {
        SCOPED_TRACE("first host silent");
        f_store_accuracy("14");
        FakeNtpServer local(silent());
        std::string log = measure(local.address(), "");
        EXPECT_EQ(log, warning(local.address(), "read udp " + local.address() + ": i/o timeout"));
        EXPECT_EQ(f_copy_accuracy(), "9901");
        // A silent host is asked once, with no retry, even when there is nobody else to ask.
        EXPECT_EQ(local.request_count(), 1u);
    }
    {
        SCOPED_TRACE("nothing listening");
        f_store_accuracy("14");
        const std::string local = "127.0.0.1:" + std::to_string(test::unused_udp_port());
        std::string log = measure(local, "");
        EXPECT_EQ(log, warning(local, "read udp " + local + ": Connection refused"));
        EXPECT_EQ(f_copy_accuracy(), "9901");
    }
    {
        SCOPED_TRACE("first host answers");
        FakeNtpServer local(replying(usual));
        std::string log = measure(local.address(), "");
        EXPECT_EQ(log, reply_lines("12.496948ms", "3.204345ms", "14") +
                           "f_http_get_accuracy() margin = 14 \n");
        EXPECT_EQ(f_copy_accuracy(), "14");
    }
}

// Each measurement stands alone: no memory of the last outcome, whatever it was.
TEST_F(AccuracyTest, EveryMeasurementReplacesTheStoredText) {
    FakeNtpServer local(replying(usual));
    FakeNtpServer fallback(silent());
    const std::string host = local.address();
    const std::string other = fallback.address();

    measure(host, other);
    EXPECT_EQ(f_copy_accuracy(), "14");

    // The server keeps its address while its behaviour changes, so successive measurements differ
    // in the reply and not in the settings.
    local.set_responder(silent());
    measure(host, other);
    EXPECT_EQ(f_copy_accuracy(), "9901");

    local.set_responder(replying([](ntp::Header& h) { h.leap = 3; }));
    measure(host, other);
    EXPECT_EQ(f_copy_accuracy(), "9902");

    local.set_responder(replying([](ntp::Header& h) {
        // 0x00020000 is 2 s, of which half counts: 1000 ms plus zero dispersion gives "1000".
        h.root_delay = 0x00020000;
        h.root_dispersion = 0;
    }));
    measure(host, other);
    EXPECT_EQ(f_copy_accuracy(), "1000");
    ASSERT_TRUE(fallback.wait_for_requests(1, 2s));
    EXPECT_EQ(fallback.request_count(), 1u);  // asked only when the first host was silent
}

// Each measurement notes its outcome for the health and metrics reports: a stored code is a
// failed run, a stored margin a good one.
TEST_F(AccuracyTest, EveryMeasurementNotesItsOutcome) {
    FakeNtpServer local(replying(usual));
    // Used as the fallback in every step and as the first host in the step without a responder, so
    // that run fails by refusal instead of waiting out two limits.
    const std::string refused = "127.0.0.1:" + std::to_string(test::unused_udp_port());
    struct Step {
        const char* name;
        FakeNtpServer::Responder responder;  // none: nothing listens
        bool failed;
    };
    // The good step at the end shows that last_run_failed is cleared again after failures.
    const Step steps[] = {
        {"margin", replying(usual), false},
        {"no reply", nullptr, true},
        {"invalid reply", replying([](ntp::Header& h) { h.leap = 3; }), true},
        {"margin again", replying(usual), false},
    };
    const auto index = static_cast<std::size_t>(Collector::kAccuracy);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.responder) local.set_responder(step.responder);
        // Taken from the system clock because stored_at is compared with it below.
        const auto started = std::chrono::system_clock::now();
        // The counters keep adding up from step to step, so each step compares the difference and
        // not the absolute value.
        const CounterValues before = read_counters();
        measure(step.responder ? local.address() : refused, refused);
        const CounterValues after = read_counters();
        EXPECT_EQ(after.runs_failed[index] - before.runs_failed[index], step.failed ? 1u : 0u);
        EXPECT_EQ(after.runs_ok[index] - before.runs_ok[index], step.failed ? 0u : 1u);
        const SourceStates states = f_copy_source_states();
        EXPECT_EQ(states.accuracy.last_run_failed, step.failed);
        // Set for failed runs as well, since a code is also stored. The assertion has to precede
        // the dereference in the next line.
        ASSERT_TRUE(states.accuracy.stored_at);
        EXPECT_GE(*states.accuracy.stored_at, started);
    }
}

// Started from the main loop's minute tick, a measurement runs on a worker; while it runs,
// another start is refused and sends nothing, and once it has ended the next one starts.
TEST_F(AccuracyTest, OneMeasurementAtATimeOnTheWorkers) {
    // Two silent hosts stretch a run over two limits, about 2 s, which leaves time to try another
    // start during each query.
    FakeNtpServer local(silent());
    FakeNtpServer fallback(silent());
    settings.ntp_host = local.address();
    settings.ntp_fallback_host = fallback.address();
    test::CapturedStdout capture;
    start_workers();

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_accuracy_measurement(kTimeout));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kTimeout / 2);  // the caller goes on
    // The request's arrival proves that the run is under way, so the refusal that follows is not a
    // matter of timing.
    ASSERT_TRUE(local.wait_for_requests(1, 5s));
    EXPECT_FALSE(start_accuracy_measurement(kTimeout));
    ASSERT_TRUE(fallback.wait_for_requests(1, 5s));
    EXPECT_FALSE(start_accuracy_measurement(kTimeout));
    ASSERT_TRUE(test::wait_until([] { return f_copy_accuracy() == "9901"; }, 5s));

    // Clears the first run's 9901, so that the wait below can be satisfied only by the second run.
    f_store_accuracy("previous");
    ASSERT_TRUE(test::wait_until([] { return start_accuracy_measurement(kTimeout); }, 5s));
    ASSERT_TRUE(test::wait_until([] { return f_copy_accuracy() == "9901"; }, 5s));
    stop_workers();
    // Two requests at each host for two accepted starts: the refused ones sent nothing.
    EXPECT_EQ(local.request_count(), 2u);
    EXPECT_EQ(fallback.request_count(), 2u);
    const std::string one =
        notice(local.address(), fallback.address()) +
        warning(fallback.address(), "read udp " + fallback.address() + ": i/o timeout");
    EXPECT_EQ(capture.take(), one + one);
}

// At shutdown the pool's stop token ends a measurement in either query, without another line
// and without touching the store; the pool's stop then waits for no silent host.
TEST_F(AccuracyTest, AStopEndsTheMeasurementWithoutATrace) {
    FakeNtpServer silent_host(silent());
    // A refused first host fails at once, which takes the second case quickly to its fallback
    // query.
    const std::string nobody = "127.0.0.1:" + std::to_string(test::unused_udp_port());
    struct Case {
        const char* name;
        std::string host;
        std::string fallback;
        std::string log;  // written before the stop
    };
    const Case cases[] = {
        {"waiting for the first host", silent_host.address(), nobody, ""},
        {"waiting for the fallback host", nobody, silent_host.address(),
         notice(nobody, silent_host.address())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.ntp_host = c.host;
        settings.ntp_fallback_host = c.fallback;
        f_store_accuracy("previous");
        // The silent host serves both cases, so its count is taken as a baseline before each run.
        const std::size_t asked = silent_host.request_count();
        testing::internal::CaptureStdout();
        start_workers();
        ASSERT_TRUE(start_accuracy_measurement(20s));
        // The stop must come while the query is waiting; without this it could arrive before
        // anything was sent.
        ASSERT_TRUE(silent_host.wait_for_requests(asked + 1, 10s));
        const auto stopping = std::chrono::steady_clock::now();
        stop_workers();
        // Far below the 20 s limit, so a stop that waited for the silent host would be noticed.
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log);
        EXPECT_EQ(f_copy_accuracy(), "previous");

        // The stopped measurement gave its place up.
        testing::internal::CaptureStdout();
        start_workers();
        // A place still held by the stopped run would make this start return false, as it does
        // while a measurement is running.
        EXPECT_TRUE(start_accuracy_measurement(20s));
        stop_workers();
        // The text is dropped, but the capture must be closed before the next case opens its own.
        testing::internal::GetCapturedStdout();
    }
}

}  // namespace
}  // namespace tarny
