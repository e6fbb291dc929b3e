/*
 * Encodes bytes as text: whole groups of three bytes become four characters, and a tail of one or
 * two bytes is filled up to four characters with "=".
 */
#include "core/base64.h"

#include <cstdint>

namespace tarny {

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);

    auto byte_at = [&](std::size_t i) -> std::uint32_t {
        // Goes through unsigned char, because a negative plain char would sign-extend and
        // overwrite the other bytes of its group.
        return static_cast<unsigned char>(bytes[i]);
    };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = byte_at(i) << 16 | byte_at(i + 1) << 8 | byte_at(i + 2);
        out += kAlphabet[group >> 18 & 0x3f];
        out += kAlphabet[group >> 12 & 0x3f];
        out += kAlphabet[group >> 6 & 0x3f];
        out += kAlphabet[group & 0x3f];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t group = byte_at(i) << 16;
        out += kAlphabet[group >> 18 & 0x3f];
        out += kAlphabet[group >> 12 & 0x3f];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t group = byte_at(i) << 16 | byte_at(i + 1) << 8;
        out += kAlphabet[group >> 18 & 0x3f];
        out += kAlphabet[group >> 12 & 0x3f];
        out += kAlphabet[group >> 6 & 0x3f];
        out += '=';
    }
    return out;
}

}  // namespace tarny
