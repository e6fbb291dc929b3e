/*
 * Writes the headers of outgoing WebSocket frames and checks incoming ones with a reader that can
 * stop and resume at any byte. The reader alternates between two phases: it gathers a header in
 * header_, then counts remaining_ down through the payload. read_header_start judges the first two
 * bytes, start_payload sets up length and mask, and payload_done closes the frame. Message state
 * outlives single frames, so control frames may arrive between fragments. An error leaves the
 * state half updated, so the reader must not be used after one.
 */
#include "net/ws_frame.h"

#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <cstring>

namespace tarny::ws {

using boost::beast::error_code;
using boost::beast::websocket::error;

// The 7-bit length field holds sizes up to 125; its values 126 and 127 announce a 16-bit or 64-bit
// length. So 125 gives 2, 126 and 65535 give 4, and 65536 gives 10.
std::size_t header_size(std::uint64_t payload_size) {
    return payload_size < 126 ? 2 : payload_size <= 0xFFFF ? 4 : 10;
}

// `out` needs room for header_size(payload_size) bytes; kMaxHeaderSize is enough for any size.
std::size_t write_header(Opcode opcode, std::uint64_t payload_size, std::uint8_t* out) {
    // The top bit marks the frame as final, so kText becomes 0x81.
    out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
    std::size_t size = header_size(payload_size);
    if (size == 2) {
        out[1] = static_cast<std::uint8_t>(payload_size);
    } else if (size == 4) {
        out[1] = 126;
        out[2] = static_cast<std::uint8_t>(payload_size >> 8);
        out[3] = static_cast<std::uint8_t>(payload_size);
    } else {
        out[1] = 127;
        // Highest byte first: the shift runs from 56 down to 0, so 65536 puts its single 1 into
        // out[7].
        for (int i = 0; i < 8; ++i)
            out[2 + i] = static_cast<std::uint8_t>(payload_size >> (56 - 8 * i));
    }
    return size;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
    // Code 1000 is 0x03E8 and becomes the bytes 03 E8. A control frame carries at most 125 bytes,
    // which leaves 123 for the reason.
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    payload += reason;
    return payload;
}

bool is_valid_close_code(std::uint16_t code) {
    // 3000-3999 registered with IANA, 4000-4999 private; nothing above 4999 is defined.
    if (code >= 3000) return code <= 4999;
    // The gaps matter: 1005, 1006 and 1015 are reserved for reporting locally and must not appear
    // in a frame.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013);
}

std::uint16_t close_code_for(const error_code& violation) {
    if (violation == error::bad_frame_payload || violation == error::bad_close_payload) {
        return 1007;  // inconsistent data
    }
    if (violation == error::message_too_big) return 1009;
    return 1002;  // protocol error
}

error_code FrameReader::read(std::string_view bytes, const ControlHandler& on_control) {
    while (!bytes.empty() && !close_received_) {
        if (!in_payload_) {
            // Two bytes are gathered first because they tell how long the whole header is;
            // header_size_ then grows and the rest is gathered, perhaps over several calls.
            std::size_t take = std::min(header_size_ - header_.size(), bytes.size());
            header_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            // header_size_ is 2 only until read_header_start raises it to at least 6, so this runs
            // once per frame.
            if (header_.size() == 2 && header_size_ == 2) {
                if (auto ec = read_header_start()) return ec;
            }
            if (header_.size() < header_size_) continue;
            if (auto ec = start_payload()) return ec;
            // A frame without payload must finish here. Left to the next round, an empty ping at
            // the end of `bytes` would stay unanswered until more data came.
            if (remaining_ == 0) {
                if (auto ec = payload_done(on_control)) return ec;
            }
            continue;
        }
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        if (is_control()) {
            control_payload_.append(bytes.substr(0, take));
            // Only the piece just appended is unmasked; a second pass over earlier bytes would
            // mask them again.
            unmask(control_payload_.data() + control_payload_.size() - take, take);
        } else if (message_is_text_) {
            // The input is read-only, so text is unmasked in a small copy. A message of any size
            // thus needs no buffer of its own.
            for (std::size_t done = 0; done < take;) {
                char chunk[1024];
                std::size_t n = std::min(sizeof chunk, take - done);
                std::memcpy(chunk, bytes.data() + done, n);
                unmask(chunk, n);
                if (!utf8_.feed({chunk, n})) return error::bad_frame_payload;
                done += n;
            }
        }
        // A binary message is only counted: nobody reads it.
        bytes.remove_prefix(take);
        remaining_ -= take;
        if (remaining_ == 0) {
            if (auto ec = payload_done(on_control)) return ec;
        }
    }
    return {};
}

error_code FrameReader::read_header_start() {
    auto b0 = static_cast<std::uint8_t>(header_[0]);
    auto b1 = static_cast<std::uint8_t>(header_[1]);
    fin_ = (b0 & 0x80) != 0;
    if (b0 & 0x70) return error::bad_reserved_bits;  // no extension was agreed
    std::uint8_t op = b0 & 0x0F;
    // Refuses the undefined opcodes 3 to 7 and 11 to 15.
    if (op > 0x2 && (op < 0x8 || op > 0xA)) return error::bad_opcode;
    opcode_ = static_cast<Opcode>(op);
    if (!(b1 & 0x80)) return error::bad_unmasked_frame;
    unsigned length7 = b1 & 0x7F;
    if (is_control()) {
        if (!fin_) return error::bad_control_fragment;
        if (length7 > 125) return error::bad_control_size;
    } else if (opcode_ == Opcode::kContinuation) {
        if (!in_message_) return error::bad_continuation;
    } else if (in_message_) {
        return error::bad_data_frame;  // a new message inside a fragmented one
    }
    // Two fixed bytes, the extended length and the four mask bytes: 6, 8 or 14 in all.
    header_size_ = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + 4;
    return {};
}

error_code FrameReader::start_payload() {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(header_[i]); };
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t mask_at = 2;
    if (length == 126) {
        length = (std::uint64_t{byte(2)} << 8) | byte(3);
        mask_at = 4;
    } else if (length == 127) {
        length = 0;
        for (std::size_t i = 2; i < 10; ++i)
            length = (length << 8) | byte(i);
        if (length >> 63) return error::bad_size;
        mask_at = 10;
    }
    std::memcpy(mask_, header_.data() + mask_at, 4);
    header_.clear();
    header_size_ = 2;
    in_payload_ = true;
    remaining_ = length;
    mask_offset_ = 0;
    // Returning before the message fields are touched keeps the size and UTF-8 state of a
    // fragmented message intact when a ping arrives in its middle.
    if (is_control()) {
        control_payload_.clear();
        return {};
    }
    if (opcode_ != Opcode::kContinuation) {
        in_message_ = true;
        message_is_text_ = opcode_ == Opcode::kText;
        message_size_ = 0;
        utf8_.reset();
    }
    // Written as a subtraction so that a huge length cannot overflow a sum; message_size_ stays
    // within the limit. With a limit of 1024 and 1000 bytes counted, 25 is more than the 24 left
    // and is refused before its payload is read.
    if (length > max_message_size_ - message_size_) return error::message_too_big;
    message_size_ += length;
    return {};
}

// mask_offset_ carries the position in the four-byte mask from piece to piece, so pieces need not
// be multiples of four.
void FrameReader::unmask(char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(data[i] ^ mask_[(mask_offset_ + i) % 4]);
    mask_offset_ += size;
}

error_code FrameReader::payload_done(const ControlHandler& on_control) {
    in_payload_ = false;
    if (!is_control()) {
        if (fin_) {
            // Checked only at the final frame, since a character may be split between fragments.
            if (message_is_text_ && !utf8_.complete()) return error::bad_frame_payload;
            in_message_ = false;
        }
        return {};
    }
    if (opcode_ == Opcode::kClose) {
        if (control_payload_.size() == 1) return error::bad_close_size;
        if (control_payload_.size() >= 2) {
            auto code =
                static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_payload_[0]) << 8) |
                                           static_cast<std::uint8_t>(control_payload_[1]));
            if (!is_valid_close_code(code)) return error::bad_close_code;
            // A separate checker, because utf8_ may be in the middle of a fragmented text message.
            Utf8Checker reason;
            if (!reason.feed(std::string_view(control_payload_).substr(2)) || !reason.complete()) {
                return error::bad_close_payload;
            }
        }
        close_received_ = true;  // nothing after a close frame counts
    }
    // The payload is a view into control_payload_, which the next control frame clears, so a
    // handler that keeps it must copy it.
    on_control(opcode_, control_payload_);
    return {};
}

}  // namespace tarny::ws
