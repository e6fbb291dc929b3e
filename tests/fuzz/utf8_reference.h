// A plain UTF-8 reading for the fuzz targets' expectations, written apart from the server's
// own: each byte that does not start a well-formed sequence (Unicode table 3-7) stands for
// one U+FFFD, as a JSON writer that repairs text must give it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarny::fuzz {

inline std::size_t well_formed_length(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t b0 = b(0);
    if (b0 < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

inline std::string repaired_utf8(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        std::size_t n = well_formed_length(s);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            n = 1;
        } else {
            out += s.substr(0, n);
        }
        s.remove_prefix(n);
    }
    return out;
}

}  // namespace tarny::fuzz
