/*
 * Runs a ServiceNotifier against a fake notify socket and compares the datagrams that arrive with
 * the expected list, order included. The table test gives each case its own manager and notifier,
 * so the listening and ready flags start out false each time. The last test checks elapsed time
 * instead, with a manager that is not read during the calls.
 */
#include "loop/service_notifier.h"

#include "support/fake_notify_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarny {
namespace {

using test::FakeNotifySocket;
using namespace std::chrono_literals;

TEST(ServiceNotifier, ReportsReadyAfterTheListenAndFeedsTheWatchdogEverySecond) {
    const std::string bind_error = "listen tcp :8084: bind: address already in use";
    struct Case {
        const char* name;
        bool abstract;
        std::function<void(ServiceNotifier&)> run;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"listening, three seconds, shutdown",
         false,
         [](ServiceNotifier& n) {
             n.listening();
             n.second_served();
             n.second_served();
             n.second_served();
             n.stopping();
         },
         {"READY=1", "WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1", "STOPPING=1"}},
        {"an abstract socket name",
         true,
         [](ServiceNotifier& n) {
             n.listening();
             n.second_served();
         },
         {"READY=1", "WATCHDOG=1"}},
        {"seconds before the listen report nothing",
         false,
         [](ServiceNotifier& n) {
             // Listening has not been reported yet, so this call returns before sending; the later
             // one sends both READY=1 and WATCHDOG=1.
             n.second_served();
             n.listening();
             n.second_served();
         },
         {"READY=1", "WATCHDOG=1"}},
        {"a failed listen: never ready, never fed",
         false,
         [&](ServiceNotifier& n) {
             n.listen_failed(bind_error);
             n.second_served();
             n.second_served();
             n.stopping();
         },
         {"STATUS=" + bind_error, "STOPPING=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNotifySocket manager(c.abstract);
        // The manager comes first because the notifier needs its address when constructed.
        ServiceNotifier notifier(manager.address());
        c.run(notifier);
        EXPECT_EQ(manager.received(), c.expected);
    }
}

// The clock calls this every second: a service manager that does not read must not hold it.
TEST(ServiceNotifier, AManagerThatStopsReadingNeverBlocksTheCaller) {
    FakeNotifySocket manager(false);
    ServiceNotifier notifier(manager.address());
    notifier.listening();
    const auto began = std::chrono::steady_clock::now();
    // The first call sends two datagrams and the others one, so 20001 sends are attempted before
    // anything is read here.
    for (int i = 0; i < 20000; ++i)
        notifier.second_served();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    // Guards against passing the time limit simply by sending nothing.
    EXPECT_FALSE(manager.received(10ms).empty());
}

}  // namespace
}  // namespace tarny
