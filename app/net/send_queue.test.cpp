#include "net/send_queue.h"

#include <gtest/gtest.h>

namespace tarny {
namespace {

Message text(const std::string& s) {
    return std::make_shared<const std::string>(s);
}

TEST(MessageKind, IsTheFirstMemberName) {
    struct Case {
        const char* message;
        const char* kind;
    };
    const Case cases[] = {
        {R"({"buienradar":"data:image/png;base64,AAAA"})", "buienradar"},
        {R"({"oak7_buiten":{"current":{"temperature_2m":6.4}}})", "oak7_buiten"},
        {R"({"time":1700000000,"date":1700000000})", "time"},
        {R"({"":1})", ""},
        {"plain text", ""},
        {R"({"unterminated)", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message_kind(c.message), c.kind) << c.message;
}

TEST(SendQueue, RefusesPastEitherBoundAndKeepsWhatItHolds) {
    SendQueue queue;
    auto small = std::make_shared<const std::string>(10, 'x');
    for (size_t i = 0; i < SendQueue::kMaxMessages; ++i)
        ASSERT_FALSE(queue.push(small));
    auto refused = queue.push(small);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("256 messages"), std::string::npos) << *refused;
    EXPECT_EQ(queue.size(), SendQueue::kMaxMessages);
    queue.pop();
    EXPECT_FALSE(queue.push(small));  // room again after a write finished

    SendQueue big;
    auto half = std::make_shared<const std::string>(SendQueue::kMaxBytes / 2, 'r');
    EXPECT_FALSE(big.push(half));
    EXPECT_FALSE(big.push(half));  // exactly at the bound is allowed
    EXPECT_TRUE(big.push(std::make_shared<const std::string>(1, 'x')));
    EXPECT_EQ(big.bytes(), SendQueue::kMaxBytes);
    big.pop();
    big.pop();
    EXPECT_EQ(big.bytes(), 0u);
    EXPECT_TRUE(big.empty());
}

// Pushes `input` ("kind:value", a trailing "!" for kEvery) and returns what waits, in order.
std::vector<std::string> queued_after(const std::vector<std::string>& input, bool front_in_flight) {
    SendQueue queue;
    for (const auto& item : input) {
        bool every = item.ends_with("!");
        std::string body = every ? item.substr(0, item.size() - 1) : item;
        auto colon = body.find(':');
        std::string message = "{\"" + body.substr(0, colon) + "\":" + body.substr(colon + 1) + "}";
        EXPECT_FALSE(queue.push(text(message), every ? Delivery::kEvery : Delivery::kLatest,
                                front_in_flight));
    }
    std::vector<std::string> out;
    while (!queue.empty()) {
        out.push_back(*queue.front());
        queue.pop();
    }
    return out;
}

TEST(SendQueue, ANewerStateValueReplacesTheWaitingOneAndKeepsTheOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> input;
        bool front_in_flight;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"different kinds all stay",
         {"a:1", "b:1", "time:5!"},
         false,
         {R"({"a":1})", R"({"b":1})", R"({"time":5})"}},
        {"the newer value goes to the back, the older is dropped",
         {"a:1", "time:5!", "a:2"},
         false,
         {R"({"time":5})", R"({"a":2})"}},
        {"two full pushes collapse to the latest one",
         {"a:1", "b:1", "r:1", "a:2", "b:2", "r:2"},
         false,
         {R"({"a":2})", R"({"b":2})", R"({"r":2})"}},
        {"a front being written is never taken away",
         {"r:1", "a:1", "r:2", "r:3"},
         true,
         {R"({"r":1})", R"({"a":1})", R"({"r":3})"}},
        {"time messages are never dropped",
         {"time:5!", "time:6!", "time:6!"},
         false,
         {R"({"time":5})", R"({"time":6})", R"({"time":6})"}},
        {"an every-message of the same kind is not replaced",
         {"a:1!", "a:2"},
         false,
         {R"({"a":1})", R"({"a":2})"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(queued_after(c.input, c.front_in_flight), c.expected) << c.name;
}

TEST(SendQueue, ReplacingKeepsTheByteCountAndTheBounds) {
    SendQueue queue;
    auto radar = text(R"({"r":")" + std::string(SendQueue::kMaxBytes / 2, 'x') + "\"}");
    // Far more radar messages than the byte bound holds: only the latest one waits.
    for (int i = 0; i < 100; ++i)
        ASSERT_FALSE(queue.push(radar, Delivery::kLatest)) << i;
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.bytes(), radar->size());
    // Time messages still count against the bound of 256.
    for (size_t i = 1; i < SendQueue::kMaxMessages; ++i)
        ASSERT_FALSE(queue.push(text(R"({"time":1})"), Delivery::kEvery));
    EXPECT_TRUE(queue.push(text(R"({"time":2})"), Delivery::kEvery));
}

}  // namespace
}  // namespace tarny
