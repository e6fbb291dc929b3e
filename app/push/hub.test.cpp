/*
 * Exercises the hub with fake clients that record what they are handed: registration and its log
 * line, buffer sharing, batches, clients that go away and the order of concurrent broadcasts. Each
 * test has a hub of its own, so nothing registered in one is seen by another. A client takes part
 * only once the test registers it, and most registrations are wrapped in a stdout capture to
 * swallow their log line.
 */
#include "push/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace tarny {
namespace {

// Records what the hub hands it, as a connection's queue would receive it.
class FakeClient : public HubClient {
  public:
    void deliver(Message message, Delivery) override {
        std::lock_guard lock(mutex);
        messages.push_back(*message);
        // Only the address is kept, for comparison; the buffer may be freed after the broadcast,
        // so it must not be read through this set.
        buffers.insert(message.get());
    }
    void deliver_all(const std::shared_ptr<const std::vector<Outgoing>>& batch) override {
        {
            // The lock ends with this block because the base version calls `deliver`, which takes
            // the same non-recursive mutex; holding it across that call would deadlock.
            std::lock_guard lock(mutex);
            batches.push_back(batch->size());
        }
        HubClient::deliver_all(batch);
    }
    void close_link() override { ++closes; }
    std::string local_address() const override { return "127.0.0.1:8084"; }

    std::mutex mutex;
    std::vector<std::string> messages;
    std::set<const std::string*> buffers;
    std::vector<size_t> batches;  // the size of each hand-over of several messages
    std::atomic<int> closes{0};
};

class HubTest : public testing::Test {
  protected:
    Hub hub_under_test;
    std::shared_ptr<FakeClient> a = std::make_shared<FakeClient>();
    std::shared_ptr<FakeClient> b = std::make_shared<FakeClient>();
};

TEST_F(HubTest, RegisterLogsTheServersSideOfTheConnection) {
    testing::internal::CaptureStdout();
    hub_under_test.f_Hub_Register(a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Hub.f_Hub_Register(conn) with LocalAddr: 127.0.0.1:8084 \n");
}

TEST_F(HubTest, BroadcastWithNobodyWritesAndLogsNothing) {
    testing::internal::CaptureStdout();
    hub_under_test.f_Hub_Broadcast(std::string(R"({"time":1})"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(HubTest, EveryRegisteredClientGetsTheSameBuffer) {
    testing::internal::CaptureStdout();
    hub_under_test.f_Hub_Register(a);
    hub_under_test.f_Hub_Register(b);
    testing::internal::GetCapturedStdout();
    hub_under_test.f_Hub_Broadcast(std::string("x"));
    ASSERT_EQ(a->messages, std::vector<std::string>{"x"});
    ASSERT_EQ(b->messages, std::vector<std::string>{"x"});
    EXPECT_EQ(*a->buffers.begin(), *b->buffers.begin());  // one buffer, not a copy per client
}

TEST_F(HubTest, ABatchHandsItsBroadcastsOverTogetherWhenItEnds) {
    testing::internal::CaptureStdout();
    hub_under_test.f_Hub_Register(a);
    testing::internal::GetCapturedStdout();
    {
        Hub::Batch batch(hub_under_test);
        hub_under_test.f_Hub_Broadcast(std::string("1"));
        {
            // When it ends, this batch appends "2" to the outer one, behind "1", and hands nothing
            // to the clients itself.
            Hub::Batch inner(hub_under_test);
            hub_under_test.f_Hub_Broadcast(std::string("2"));
        }
        // Another thread's broadcasts are not part of this thread's batch.
        std::thread([&] { hub_under_test.f_Hub_Broadcast(std::string("other")); }).join();
        hub_under_test.f_Hub_Broadcast(std::string("3"));
        // At this point "1", "2" and "3" are all still held by the outer batch.
        EXPECT_EQ(a->messages, std::vector<std::string>{"other"});
    }
    EXPECT_EQ(a->messages, (std::vector<std::string>{"other", "1", "2", "3"}));
    // One hand-over of three; "other" went through `deliver` directly and so left no entry here.
    EXPECT_EQ(a->batches, std::vector<size_t>{3});
    { Hub::Batch empty(hub_under_test); }
    EXPECT_EQ(a->batches, std::vector<size_t>{3});  // an empty batch hands nothing over
}

TEST_F(HubTest, RegisteringTwiceThenUnregisteringOnceLeavesItOut) {
    testing::internal::CaptureStdout();
    hub_under_test.f_Hub_Register(a);
    hub_under_test.f_Hub_Register(a);
    testing::internal::GetCapturedStdout();
    // The hub keys its map by the client's address, so the second registration lands on the same
    // entry and one removal is enough.
    EXPECT_EQ(hub_under_test.client_count(), 1u);
    hub_under_test.f_Hub_Unregister(a);
    EXPECT_EQ(a->closes, 1);
    hub_under_test.f_Hub_Broadcast(std::string("after"));
    EXPECT_TRUE(a->messages.empty());
    hub_under_test.f_Hub_Unregister(a);  // not registered: only closes its link again
    EXPECT_EQ(a->closes, 2);
}

TEST_F(HubTest, ConnectionsAreNotKeptAliveByTheHub) {
    testing::internal::CaptureStdout();
    hub_under_test.f_Hub_Register(a);
    testing::internal::GetCapturedStdout();
    // This was the only owner, so the client is destroyed here and the hub is left with an expired
    // entry, which the next broadcast erases instead of visiting.
    a.reset();
    hub_under_test.f_Hub_Broadcast(std::string("nobody"));  // must not touch the gone client
    EXPECT_EQ(b->messages.size(), 0u);
}

// The hub holds its lock for a whole round over the clients, so one message reaches both before
// the next starts. With a lock per client, a could record p0, q0 while b records q0, p0.
TEST_F(HubTest, ConcurrentBroadcastsReachEveryClientInOneOrder) {
    testing::internal::CaptureStdout();
    hub_under_test.f_Hub_Register(a);
    hub_under_test.f_Hub_Register(b);
    testing::internal::GetCapturedStdout();
    constexpr int kEach = 500;
    // Sends the tag followed by a running number, "p0" to "p499" for the first thread.
    auto sender = [&](char tag) {
        for (int i = 0; i < kEach; ++i)
            hub_under_test.f_Hub_Broadcast(tag + std::to_string(i));
    };
    std::thread t1(sender, 'p'), t2(sender, 'q');
    t1.join();
    t2.join();
    ASSERT_EQ(a->messages.size(), 2u * kEach);
    EXPECT_EQ(a->messages, b->messages);  // both saw the broadcasts in the same order
    // and each sender's messages in the order it sent them
    int next_p = 0, next_q = 0;
    for (const auto& m : a->messages) {
        // Picks the counter of the message's sender, so any interleaving passes as long as each
        // sender's own numbers rise by one: p0, q0, p1 takes `next_p` to 2 and `next_q` to 1.
        int& next = m[0] == 'p' ? next_p : next_q;
        EXPECT_EQ(m.substr(1), std::to_string(next++));
    }
}

}  // namespace
}  // namespace tarny
