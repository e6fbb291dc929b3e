/*
 * Checks header writing, frame reading and close codes against frames spelled out byte by byte.
 * client_frame builds what a browser would send, and read_in_pieces feeds it to one FrameReader in
 * cuts of a chosen size, collecting control frames until the stream ends or a violation comes.
 * Both reader tests go through these two helpers, so a mistake in the masking there would show up
 * as reader failures.
 */
#include "net/ws_frame.h"

#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace tarny::ws {
namespace {

using boost::beast::error_code;
using boost::beast::websocket::error;

// Takes ints because values above 127 would be narrowing errors in a list of char. Building the
// string byte by byte also keeps zeros, at which a C string would end.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

TEST(WriteHeader, UsesTheShortestLengthForm) {
    struct Case {
        Opcode opcode;
        std::uint64_t size;
        std::string header;
    };
    // The sizes sit on both sides of each change of form: 125 and 126, then 65535 and 65536.
    // 400039 is 0x061AA7, which shows three different bytes in network order.
    const Case cases[] = {
        {Opcode::kText, 0, bytes({0x81, 0x00})},
        {Opcode::kText, 125, bytes({0x81, 0x7D})},
        {Opcode::kText, 126, bytes({0x81, 0x7E, 0x00, 0x7E})},
        {Opcode::kText, 65535, bytes({0x81, 0x7E, 0xFF, 0xFF})},
        {Opcode::kText, 65536, bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
        {Opcode::kText, 400039, bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x06, 0x1A, 0xA7})},
        {Opcode::kClose, 2, bytes({0x88, 0x02})},
        {Opcode::kPong, 12, bytes({0x8A, 0x0C})},
    };
    for (const Case& c : cases) {
        // Exactly the promised maximum, which the 64-bit rows fill completely.
        std::uint8_t out[kMaxHeaderSize];
        size_t n = write_header(c.opcode, c.size, out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.header) << c.size;
        EXPECT_EQ(header_size(c.size), c.header.size()) << c.size;
    }
}

// `first_byte` holds the final bit and the opcode together: 0x01 begins a fragmented text, 0x00
// continues it, 0x80 ends it, and 0x81 is a text in one frame.
std::string client_frame(int first_byte, std::string_view payload) {
    std::string f(1, static_cast<char>(first_byte));
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
        // 0xFE is the mask bit plus the marker 126, and 0xFF below is the mask bit plus 127. A
        // payload of 300 bytes gives FE 01 2C.
        f += bytes(
            {0xFE, static_cast<int>(payload.size() >> 8), static_cast<int>(payload.size() & 0xFF)});
    } else {
        f += static_cast<char>(0xFF);
        for (int shift = 56; shift >= 0; shift -= 8)
            f += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    // The four bytes all differ, so unmasking from a wrong offset garbles the payload instead of
    // passing unnoticed.
    const char mask[4] = {0x37, static_cast<char>(0xFA), 0x21, 0x3D};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

// Owns its payload, since the view given to the handler is valid only while the reader keeps that
// frame.
struct Control {
    Opcode opcode;
    std::string payload;
    bool operator==(const Control&) const = default;
};

// Feeds `stream` in pieces of `piece` bytes; returns the control frames and the first violation.
std::pair<std::vector<Control>, error_code> read_in_pieces(std::string_view stream, size_t piece,
                                                           size_t max_message = 1024) {
    // One reader serves the whole stream; the state it carries between pieces is what is being
    // tested.
    FrameReader reader(max_message);
    std::vector<Control> controls;
    while (!stream.empty()) {
        auto part = stream.substr(0, piece);
        stream.remove_prefix(part.size());
        auto ec = reader.read(part, [&](Opcode opcode, std::string_view payload) {
            controls.push_back({opcode, std::string(payload)});
        });
        // Reading stops here because the reader may not be used after a violation.
        if (ec) return {controls, ec};
    }
    return {controls, {}};
}

TEST(FrameReader, ReadsTheSameWhateverPiecesTheBytesArriveIn) {
    const std::string close = bytes({0x03, 0xE8}) + "bye";
    // The ping between the fragments must not disturb the text, which totals 4 + 2 + 300 = 306
    // bytes. The binary message then fits the limit of 1024 only if counting starts anew with each
    // message, and its 0xFF bytes pass only if binary data is not checked as UTF-8.
    const std::string stream =
        client_frame(0x01, "h\xC3\xA9l") +  // a text message begins, in fragments
        client_frame(0x89, "still there?") + client_frame(0x00, "lo") +
        client_frame(0x80, std::string(300, 'x')) +      // the last fragment, two length bytes
        client_frame(0x82, std::string(1024, '\xFF')) +  // binary, exactly at the limit
        client_frame(0x8A, "") + client_frame(0x88, close) +
        client_frame(0x89, "after the close");  // ignored
    const std::vector<Control> expected = {
        {Opcode::kPing, "still there?"}, {Opcode::kPong, ""}, {Opcode::kClose, close}};
    // Single bytes split the two-byte character and every header. 3 and 7 are no multiples of 4,
    // so the mask has to continue in mid-cycle, and the last size delivers everything in one call.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
        auto [controls, ec] = read_in_pieces(stream, piece);
        EXPECT_FALSE(ec) << piece << ": " << ec.message();
        EXPECT_EQ(controls, expected) << piece;
    }
}

TEST(FrameReader, ViolationsAndTheCodesThatAnswerThem) {
    struct Case {
        const char* name;
        std::string stream;
        error_code violation;
        std::uint16_t close_code;
    };
    // The first row adds up to 1025 bytes, one over the default limit, though each fragment alone
    // would fit. "\xE2\x82" is the start of a three-byte character, so that text is wrong only
    // because the message ends there.
    const Case cases[] = {
        {"message over the limit across fragments",
         client_frame(0x02, std::string(1000, 'x')) + client_frame(0x80, std::string(25, 'x')),
         error::message_too_big, 1009},
        {"64-bit length with the top bit set",
         bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4}), error::bad_size, 1002},
        {"text that is not UTF-8", client_frame(0x81, "\xC0\xAF"), error::bad_frame_payload, 1007},
        {"text ending inside a character", client_frame(0x81, "ok \xE2\x82"),
         error::bad_frame_payload, 1007},
        {"close reason that is not UTF-8", client_frame(0x88, bytes({0x03, 0xE8, 0xC0})),
         error::bad_close_payload, 1007},
        {"close code 1005", client_frame(0x88, bytes({0x03, 0xED})), error::bad_close_code, 1002},
        {"close code 5000", client_frame(0x88, bytes({0x13, 0x88})), error::bad_close_code, 1002},
        {"close code 65535", client_frame(0x88, bytes({0xFF, 0xFF})), error::bad_close_code, 1002},
        {"unmasked frame", bytes({0x81, 0x01, 'x'}), error::bad_unmasked_frame, 1002},
    };
    for (const Case& c : cases) {
        // Masked headers have at least six bytes, so pieces of five cut the first one in two.
        auto [controls, ec] = read_in_pieces(c.stream, 5);
        EXPECT_EQ(ec, c.violation) << c.name << ": " << ec.message();
        EXPECT_EQ(close_code_for(ec), c.close_code) << c.name;
        // A close frame with a bad code or reason must be reported as a violation without reaching
        // the handler.
        EXPECT_TRUE(controls.empty()) << c.name;
    }
}

TEST(CloseCodes, ThoseAPeerMaySend) {
    for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1011, 1013, 3000, 4000, 4999})
        EXPECT_TRUE(is_valid_close_code(code)) << code;
    // Takes the neighbours of each permitted range, such as 999, 1014, 2999 and 5000, besides the
    // reserved codes inside the gaps.
    for (std::uint16_t code :
         {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 5001, 9999, 65535})
        EXPECT_FALSE(is_valid_close_code(code)) << code;
}

}  // namespace
}  // namespace tarny::ws
