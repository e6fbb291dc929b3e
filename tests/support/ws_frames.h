// WebSocket frames (RFC 6455) made and read by the tests themselves, apart from the server's
// own framing code, so that a test checks the bytes on the wire against the RFC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarny::test {

// The opcodes of RFC 6455, section 5.2.
inline constexpr unsigned kContinuationFrame = 0x0;
inline constexpr unsigned kTextFrame = 0x1;
inline constexpr unsigned kBinaryFrame = 0x2;
inline constexpr unsigned kCloseFrame = 0x8;
inline constexpr unsigned kPingFrame = 0x9;
inline constexpr unsigned kPongFrame = 0xA;

// A frame as a client sends it: masked (unless `masked` is false, as a broken client might
// send it), with `rsv_bits` (0x70 for all three) set as given.
std::string client_frame(unsigned opcode, std::string_view payload, bool fin = true,
                         unsigned rsv_bits = 0, bool masked = true);

// The payload of a close frame: the code in network order, then the reason.
std::string close_payload(unsigned code, std::string_view reason = "");

// The close code that a close frame's payload carries; nothing when it carries none.
std::optional<unsigned> close_code(std::string_view payload);

struct FrameHeader {
    bool fin = false;
    unsigned rsv_bits = 0;  // the reserved bits in their place (0x70)
    unsigned opcode = 0;
    bool masked = false;
    std::uint64_t length = 0;  // of the payload
    std::size_t size = 0;      // of the header, the masking key included
};

// The header of the frame that `bytes` begin with; nothing while it is not all there.
std::optional<FrameHeader> read_frame_header(std::string_view bytes);

struct Frame {
    FrameHeader header;
    std::string payload;  // unmasked
};

// The whole frames that `bytes` begin with; `rest` gets how many bytes follow the last one
// (the start of a frame cut short).
std::vector<Frame> read_frames(std::string_view bytes, std::size_t* rest = nullptr);

}  // namespace tarny::test
