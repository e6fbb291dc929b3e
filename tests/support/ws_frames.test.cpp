#include "support/ws_frames.h"

#include <gtest/gtest.h>

#include <string>

namespace tarny::test {
namespace {

std::string bytes(std::initializer_list<unsigned char> list) {
    return std::string(list.begin(), list.end());
}

// The examples of RFC 6455, section 5.7, read as the RFC says they read.
TEST(WsFrames, ReadsTheExamplesOfTheRfc) {
    const std::string block(256, 'b'), big(65536, 'B');
    struct Case {
        const char* name;
        std::string wire;
        FrameHeader header;
        std::string payload;
    };
    const Case cases[] = {
        {"unmasked text",
         bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}),
         {true, 0, kTextFrame, false, 5, 2},
         "Hello"},
        {"masked text",
         bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}),
         {true, 0, kTextFrame, true, 5, 6},
         "Hello"},
        {"first fragment",
         bytes({0x01, 0x03, 'H', 'e', 'l'}),
         {false, 0, kTextFrame, false, 3, 2},
         "Hel"},
        {"last fragment",
         bytes({0x80, 0x02, 'l', 'o'}),
         {true, 0, kContinuationFrame, false, 2, 2},
         "lo"},
        {"unmasked ping",
         bytes({0x89, 0x05, 'H', 'e', 'l', 'l', 'o'}),
         {true, 0, kPingFrame, false, 5, 2},
         "Hello"},
        {"256 bytes, 16-bit length",
         bytes({0x82, 0x7e, 0x01, 0x00}) + block,
         {true, 0, kBinaryFrame, false, 256, 4},
         block},
        {"64 KiB, 64-bit length",
         bytes({0x82, 0x7f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}) + big,
         {true, 0, kBinaryFrame, false, 65536, 10},
         big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t rest = 99;
        auto frames = read_frames(c.wire + "\x81", &rest);
        ASSERT_EQ(frames.size(), 1u);
        const FrameHeader& h = frames[0].header;
        EXPECT_EQ(h.fin, c.header.fin);
        EXPECT_EQ(h.rsv_bits, c.header.rsv_bits);
        EXPECT_EQ(h.opcode, c.header.opcode);
        EXPECT_EQ(h.masked, c.header.masked);
        EXPECT_EQ(h.length, c.header.length);
        EXPECT_EQ(h.size, c.header.size);
        EXPECT_EQ(frames[0].payload, c.payload);
        EXPECT_EQ(rest, 1u);  // the byte after the frame begins one that is cut short
        // A frame not all there yet is no frame.
        EXPECT_TRUE(read_frames(c.wire.substr(0, c.wire.size() - 1), &rest).empty());
        EXPECT_EQ(rest, c.wire.size() - 1);
        EXPECT_FALSE(read_frame_header(c.wire.substr(0, c.header.size - 1)));
    }
}

// What a client sends reads back whole, at each boundary of the length's three forms, masked
// or not, with the first and reserved bits as given.
TEST(WsFrames, ClientFramesReadBack) {
    for (std::size_t size : {0, 1, 125, 126, 65535, 65536}) {
        for (bool masked : {true, false}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, masked " << masked);
            std::string payload(size, '\0');
            for (std::size_t i = 0; i < size; ++i)
                payload[i] = static_cast<char>(i * 7);
            std::string wire = client_frame(kBinaryFrame, payload, false, 0x50, masked) +
                               client_frame(kCloseFrame, close_payload(1000, "bye"));
            std::size_t rest = 99;
            auto frames = read_frames(wire, &rest);
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_EQ(rest, 0u);
            EXPECT_FALSE(frames[0].header.fin);
            EXPECT_EQ(frames[0].header.rsv_bits, 0x50u);
            EXPECT_EQ(frames[0].header.opcode, kBinaryFrame);
            EXPECT_EQ(frames[0].header.masked, masked);
            EXPECT_EQ(frames[0].payload, payload);
            EXPECT_EQ(frames[1].header.opcode, kCloseFrame);
            EXPECT_EQ(close_code(frames[1].payload), 1000u);
            EXPECT_EQ(frames[1].payload.substr(2), "bye");
        }
    }
    EXPECT_EQ(close_code(close_payload(4000)), 4000u);
    EXPECT_EQ(close_code("\x03"), std::nullopt);
}

}  // namespace
}  // namespace tarny::test
