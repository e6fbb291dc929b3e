// WebSocket framing (RFC 6455) as the server speaks it: it writes final, unmasked frames and
// reads the browser's masked frames, which it checks and then discards, except for the
// control frames it must answer.
#pragma once

#include "core/utf8.h"

#include <boost/beast/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarny::ws {

enum class Opcode : std::uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

// The longest header the server writes: two bytes and a 64-bit length.
constexpr std::size_t kMaxHeaderSize = 10;

// The length of the header that write_header writes for `payload_size` bytes.
std::size_t header_size(std::uint64_t payload_size);

// Writes the header of one final, unmasked frame of `payload_size` bytes to `out` and returns
// its length.
std::size_t write_header(Opcode opcode, std::uint64_t payload_size, std::uint8_t* out);

// The payload of a close frame: the code in network order, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason = "");

// Whether a peer may send `code` in a close frame: 1000-1003, 1007-1013 and 3000-4999.
bool is_valid_close_code(std::uint16_t code);

// The close code that answers a violation found by the FrameReader.
std::uint16_t close_code_for(const boost::beast::error_code& violation);

// Reads a client's frames from the bytes as they arrive, whatever the pieces. Data messages
// are checked (size, text that is UTF-8, fragments in order) and dropped; each control frame
// is handed over whole and unmasked once it is complete.
class FrameReader {
  public:
    using ControlHandler = std::function<void(Opcode, std::string_view payload)>;

    explicit FrameReader(std::size_t max_message_size) : max_message_size_(max_message_size) {}

    // Reads `bytes`, calling `on_control` for each complete control frame. Returns the first
    // violation of the protocol (a websocket::error); nothing more may be read after one.
    // Whatever follows a close frame is ignored.
    boost::beast::error_code read(std::string_view bytes, const ControlHandler& on_control);

  private:
    boost::beast::error_code read_header_start();
    boost::beast::error_code start_payload();
    void unmask(char* data, std::size_t size);
    boost::beast::error_code payload_done(const ControlHandler& on_control);
    bool is_control() const { return static_cast<std::uint8_t>(opcode_) >= 0x8; }

    std::size_t max_message_size_;
    std::string header_;  // the current frame's header bytes while incomplete
    std::size_t header_size_ = 2;
    bool in_payload_ = false;
    bool fin_ = false;
    Opcode opcode_ = Opcode::kText;
    std::uint8_t mask_[4] = {};
    std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
    std::uint64_t mask_offset_ = 0;
    std::string control_payload_;
    bool in_message_ = false;  // a fragmented data message has begun
    bool message_is_text_ = false;
    std::uint64_t message_size_ = 0;
    Utf8Checker utf8_;
    bool close_received_ = false;
};

}  // namespace tarny::ws
