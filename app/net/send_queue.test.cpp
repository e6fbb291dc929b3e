/*
 * Exercises the send queue without a connection: a test pushes messages, says whether the front
 * counts as being written, and checks what remains and in which order. The table tests write
 * messages as short strings, which outgoing() turns into JSON text and a delivery mode.
 * queued_after() then drains the queue to show its order, while owed_after() leaves the entries in
 * place, marks the owed ones and compares the queue's running counts with sums taken afresh. The
 * other tests push directly to reach the message and byte bounds.
 */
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
    // The kind is whatever stands between the first two quotes, so "date" in the time message is
    // not looked at. The last three cases all give an empty kind, for different reasons: an empty
    // member name, no opening `{"`, and no closing quote.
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
    // push() defaults to kEvery, so each of these messages is owed and counts against the bounds,
    // although they all share one string.
    auto small = std::make_shared<const std::string>(10, 'x');
    for (size_t i = 0; i < SendQueue::kMaxMessages; ++i)
        ASSERT_FALSE(queue.push(small));
    auto refused = queue.push(small);
    ASSERT_TRUE(refused);
    // The reason gives the number already owed, 256, and not the 257 that the refused message
    // would have made.
    EXPECT_NE(refused->find("256 messages"), std::string::npos) << *refused;
    EXPECT_EQ(queue.size(), SendQueue::kMaxMessages);
    // Popping an owed message lowers the count to 255, so one more push reaches 256, which is
    // still allowed.
    queue.pop();
    EXPECT_FALSE(queue.push(small));  // room again after a write finished

    SendQueue big;
    // Two halves of 4 MiB make exactly 8 MiB. The queue refuses only what is greater than the
    // bound, so a single further byte is the smallest message that fails.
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

// "kind:value" as the message {"kind":value}: a state message, or kEvery with a trailing "!".
Outgoing outgoing(const std::string& item) {
    // "time:5!" becomes {"time":5} with kEvery, and "a:1" becomes {"a":1} with kLatest. Each item
    // needs a colon, as the text before the first one becomes the member name.
    bool every = item.ends_with("!");
    std::string body = every ? item.substr(0, item.size() - 1) : item;
    auto colon = body.find(':');
    return {text("{\"" + body.substr(0, colon) + "\":" + body.substr(colon + 1) + "}"),
            every ? Delivery::kEvery : Delivery::kLatest};
}

// Pushes `input` ("kind:value", a trailing "!" for kEvery) and returns what waits, in order.
std::vector<std::string> queued_after(const std::vector<std::string>& input, bool front_in_flight) {
    SendQueue queue;
    for (const auto& item : input) {
        Outgoing o = outgoing(item);
        // A returned value is a refusal, so the inputs of the table must stay within the bounds.
        EXPECT_FALSE(queue.push(o.message, o.delivery, front_in_flight));
    }
    std::vector<std::string> out;
    while (!queue.empty()) {
        out.push_back(*queue.front());
        queue.pop();
    }
    return out;
}

// The queue's table tests: `input` pushed, the front being written or not, and what follows.
struct QueueCase {
    const char* name;
    std::vector<std::string> input;
    // Holds for every push of the case, so with true the first item of `input` plays the message
    // being written.
    bool front_in_flight;
    // The JSON texts from front to back; for owed_after() an owed message also ends in "*".
    std::vector<std::string> expected;
};

TEST(SendQueue, ANewerStateValueReplacesTheWaitingOneAndKeepsTheOrder) {
    // In the case with the front being written, r:2 finds r:1 in flight, so r:1 stays and becomes
    // owed. r:3 then skips the owed r:1, finds r:2 and removes it, which leaves r:1, a:1, r:3. In
    // the second case the time has already passed a:1 before a:2 replaces it.
    const QueueCase cases[] = {
        {"different kinds all stay",
         {"a:1", "b:1", "c:1"},
         false,
         {R"({"a":1})", R"({"b":1})", R"({"c":1})"}},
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
    for (const QueueCase& c : cases)
        EXPECT_EQ(queued_after(c.input, c.front_in_flight), c.expected) << c.name;
}

TEST(SendQueue, ATimeMessagePassesTheStateMessagesNotYetBegun) {
    // With r:1 in flight, time:5 passes a:1 and gives r:1, time:5, a:1. After b:1 joins the back,
    // time:6 passes b:1 and a:1 but stops at time:5, which is a kEvery message. A superseded front
    // is held in place twice over: it is in flight and it is owed.
    const QueueCase cases[] = {
        {"into an empty queue", {"time:5!"}, false, {R"({"time":5})"}},
        {"a frame in flight is finished first, the waiting states follow the time",
         {"r:1", "a:1", "b:1", "time:5!"},
         true,
         {R"({"r":1})", R"({"time":5})", R"({"a":1})", R"({"b":1})"}},
        {"nothing begun: the time goes first of all",
         {"a:1", "r:1", "time:5!"},
         false,
         {R"({"time":5})", R"({"a":1})", R"({"r":1})"}},
        {"two waiting time messages keep their order, both ahead of the states",
         {"r:1", "a:1", "time:5!", "b:1", "time:6!"},
         true,
         {R"({"r":1})", R"({"time":5})", R"({"time":6})", R"({"a":1})", R"({"b":1})"}},
        {"a state arriving after a time waits behind it",
         {"r:1", "time:5!", "a:1"},
         true,
         {R"({"r":1})", R"({"time":5})", R"({"a":1})"}},
        {"a newer state still replaces the waiting one, behind the time",
         {"r:1", "a:1", "time:5!", "a:2"},
         true,
         {R"({"r":1})", R"({"time":5})", R"({"a":2})"}},
        {"other every-messages are not passed",
         {"a:1!", "b:1", "time:5!"},
         false,
         {R"({"a":1})", R"({"time":5})", R"({"b":1})"}},
        {"a superseded state in flight stays in front",
         {"r:1", "r:2", "time:5!"},
         true,
         {R"({"r":1})", R"({"time":5})", R"({"r":2})"}},
    };
    for (const QueueCase& c : cases)
        EXPECT_EQ(queued_after(c.input, c.front_in_flight), c.expected) << c.name;
}

TEST(SendQueue, OnlyTextTimeMessagesMoveAndTheCountsFollowThem) {
    SendQueue queue;
    auto state = text(R"({"buienradar":"x"})");
    ASSERT_FALSE(queue.push(state, Delivery::kLatest));
    // A pong whose payload happens to read like a time message stays at the back.
    ASSERT_FALSE(queue.push(text(R"({"time":5})"), Delivery::kEvery, false, ws::Opcode::kPong));
    // The pong just ahead is a kEvery entry, so the walk towards the front stops at once and this
    // message does not reach the state message behind which the pong waits.
    ASSERT_FALSE(queue.push(text(R"({"time":6})"), Delivery::kEvery));
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.at(0).opcode, ws::Opcode::kText);
    EXPECT_EQ(*queue.at(0).message, R"({"buienradar":"x"})");
    EXPECT_EQ(queue.at(1).opcode, ws::Opcode::kPong);
    EXPECT_EQ(*queue.at(2).message, R"({"time":6})");
    EXPECT_EQ(queue.owed_messages(), 2u);  // the pong and the time, not the state
    // {"time":5} and {"time":6} are equally long, so twice the length of one covers both the pong
    // and the time message.
    EXPECT_EQ(queue.bytes(), state->size() + 2 * std::string(R"({"time":5})").size());
    // After the last pop all three counters must be back at zero; a pop that subtracted the state
    // message from the owed counts would make them wrap around.
    queue.pop();
    queue.pop();
    queue.pop();
    EXPECT_EQ(queue.owed_messages(), 0u);
    EXPECT_EQ(queue.owed_bytes(), 0u);
    EXPECT_EQ(queue.bytes(), 0u);
}

TEST(SendQueue, ReplacingKeepsTheByteCountAndTheBounds) {
    SendQueue queue;
    // Slightly more than half the byte bound, so two of these images would already pass it if both
    // were owed.
    auto radar = text(R"({"r":")" + std::string(SendQueue::kMaxBytes / 2, 'x') + "\"}");
    // Far more radar messages than the byte bound holds: only the latest one waits.
    for (int i = 0; i < 100; ++i)
        ASSERT_FALSE(queue.push(radar, Delivery::kLatest)) << i;
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.bytes(), radar->size());
    // Time messages count against the bound of 256; the latest radar image beside them does
    // not, as it is the state the connection holds anyway.
    for (size_t i = 0; i < SendQueue::kMaxMessages; ++i)
        ASSERT_FALSE(queue.push(text(R"({"time":1})"), Delivery::kEvery)) << i;
    // This would be the 257th owed message. The queue holds 257 entries by now, but the reason
    // counts 256, as the image is not owed.
    auto refused = queue.push(text(R"({"time":2})"), Delivery::kEvery);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("(256 messages waiting)"), std::string::npos) << *refused;
}

// Pushes `input` as queued_after does, "pop" ending the front's write, and returns what waits
// with a "*" after each message that is owed; checks the queue's counts against it.
std::vector<std::string> owed_after(const std::vector<std::string>& input, bool front_in_flight) {
    SendQueue queue;
    for (const auto& item : input) {
        // Stands for a finished write. With `front_in_flight` set, the next message becomes the
        // one being written for the pushes that follow.
        if (item == "pop") {
            queue.pop();
            continue;
        }
        Outgoing o = outgoing(item);
        EXPECT_FALSE(queue.push(o.message, o.delivery, front_in_flight)) << item;
    }
    std::vector<std::string> out;
    // Summed from the entries themselves, to catch a push or pop that changes an entry without
    // adjusting the queue's own counters.
    size_t bytes = 0, owed_messages = 0, owed_bytes = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        const SendQueue::Entry& entry = queue.at(i);
        out.push_back(*entry.message + (entry.owed ? "*" : ""));
        bytes += entry.message->size();
        owed_messages += entry.owed;
        owed_bytes += entry.owed ? entry.message->size() : 0;
    }
    EXPECT_EQ(queue.bytes(), bytes);
    EXPECT_EQ(queue.owed_messages(), owed_messages);
    EXPECT_EQ(queue.owed_bytes(), owed_bytes);
    return out;
}

TEST(SendQueue, OwesEverythingButTheLatestStateOfEachKind) {
    // In the case with two pops, r:2 makes the in-flight r:1 owed, and the pops then remove r:1
    // and time:5. That leaves r:2 at the front, being written, so r:3 makes it owed in turn and
    // the result is r:2*, r:3.
    const QueueCase cases[] = {
        {"time messages are owed, the latest state values are not",
         {"a:1", "time:5!", "b:1"},
         false,
         {R"({"time":5}*)", R"({"a":1})", R"({"b":1})"}},
        {"a state message being written when a newer one comes is owed",
         {"r:1", "a:1", "r:2"},
         true,
         {R"({"r":1}*)", R"({"a":1})", R"({"r":2})"}},
        {"of many pushes while one is written, the one written and the newest stay",
         {"r:1", "r:2", "r:3", "r:4"},
         true,
         {R"({"r":1}*)", R"({"r":4})"}},
        {"a front not yet begun is replaced and nothing is owed",
         {"r:1", "r:2"},
         false,
         {R"({"r":2})"}},
        {"a written message leaves the count, owed or not",
         {"r:1", "time:5!", "r:2", "pop", "pop", "r:3"},
         true,
         {R"({"r":2}*)", R"({"r":3})"}},
        {"an every-message of a state's kind is owed and leaves the state alone",
         {"a:1", "a:2!", "a:3"},
         false,
         {R"({"a":2}*)", R"({"a":3})"}},
    };
    for (const QueueCase& c : cases)
        EXPECT_EQ(owed_after(c.input, c.front_in_flight), c.expected) << c.name;
}

TEST(SendQueue, ASupersededFrameInFlightCountsAgainstTheBound) {
    const std::string image(5 << 20, 'x');
    SendQueue queue;
    // The image is the latest state and not owed, so the 4 MiB message after it is accepted
    // although the queue then holds more than 9 MiB.
    ASSERT_FALSE(queue.push(text(R"({"r":"1)" + image + "\"}"), Delivery::kLatest, true));
    ASSERT_FALSE(queue.push(text(std::string(4 << 20, 't')), Delivery::kEvery, true));
    // The image being written is no longer the state: 9 MiB are owed, over the bound.
    auto refused = queue.push(text(R"({"r":"2)" + image + "\"}"), Delivery::kLatest, true);
    ASSERT_TRUE(refused);
    // 4194304 is the 4 MiB owed before the refused push; the image is not included.
    EXPECT_NE(refused->find("(4194304 bytes waiting)"), std::string::npos) << *refused;
    EXPECT_EQ(queue.size(), 2u);  // nothing was added
    // The refusal comes before any entry is changed, so the image in flight has not been marked as
    // owed.
    EXPECT_EQ(queue.owed_bytes(), 4u << 20);
}

}  // namespace
}  // namespace tarny
