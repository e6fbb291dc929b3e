#include "support/ws_frames.h"

namespace tarny::test {
namespace {

constexpr char kMask[4] = {0x11, 0x22, 0x33, 0x44};

}  // namespace

std::string client_frame(unsigned opcode, std::string_view payload, bool fin, unsigned rsv_bits,
                         bool masked) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | rsv_bits | opcode);
    const unsigned mask_bit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        frame += static_cast<char>(mask_bit | payload.size());
    } else if (payload.size() < 65536) {
        frame += static_cast<char>(mask_bit | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    } else {
        frame += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    if (masked) frame.append(kMask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += masked ? static_cast<char>(payload[i] ^ kMask[i % 4]) : payload[i];
    return frame;
}

std::string close_payload(unsigned code, std::string_view reason) {
    std::string payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return payload.append(reason);
}

std::optional<unsigned> close_code(std::string_view payload) {
    if (payload.size() < 2) return std::nullopt;
    return (unsigned{static_cast<unsigned char>(payload[0])} << 8) |
           static_cast<unsigned char>(payload[1]);
}

std::optional<FrameHeader> read_frame_header(std::string_view bytes) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() < 2) return std::nullopt;
    FrameHeader header;
    header.fin = (byte(0) & 0x80) != 0;
    header.rsv_bits = byte(0) & 0x70u;
    header.opcode = byte(0) & 0x0fu;
    header.masked = (byte(1) & 0x80) != 0;
    header.length = byte(1) & 0x7fu;
    header.size = 2;
    if (header.length == 126) {
        if (bytes.size() < 4) return std::nullopt;
        header.length = (std::uint64_t{byte(2)} << 8) | byte(3);
        header.size = 4;
    } else if (header.length == 127) {
        if (bytes.size() < 10) return std::nullopt;
        header.length = 0;
        for (std::size_t i = 2; i < 10; ++i)
            header.length = (header.length << 8) | byte(i);
        header.size = 10;
    }
    if (header.masked) header.size += 4;
    if (bytes.size() < header.size) return std::nullopt;
    return header;
}

std::vector<Frame> read_frames(std::string_view bytes, std::size_t* rest) {
    std::vector<Frame> frames;
    while (auto header = read_frame_header(bytes)) {
        if (bytes.size() - header->size < header->length) break;
        std::string payload(bytes.substr(header->size, header->length));
        if (header->masked) {
            std::string_view key = bytes.substr(header->size - 4, 4);
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] ^= key[i % 4];
        }
        bytes.remove_prefix(header->size + header->length);
        frames.push_back({*header, std::move(payload)});
    }
    if (rest) *rest = bytes.size();
    return frames;
}

}  // namespace tarny::test
