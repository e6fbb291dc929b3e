#include "core/utf8.h"

namespace tarny {

bool Utf8Checker::feed(std::string_view bytes) {
    for (char c : bytes) {
        auto b = static_cast<std::uint8_t>(c);
        if (needed_ > 0) {
            if (b < lower_ || b > upper_) return false;
            lower_ = 0x80;
            upper_ = 0xBF;
            --needed_;
        } else if (b >= 0x80) {
            // The first continuation byte's range rules out overlong forms, surrogates and
            // anything past U+10FFFF.
            if (b >= 0xC2 && b <= 0xDF) {
                needed_ = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                needed_ = 2;
                lower_ = b == 0xE0 ? 0xA0 : 0x80;
                upper_ = b == 0xED ? 0x9F : 0xBF;
            } else if (b >= 0xF0 && b <= 0xF4) {
                needed_ = 3;
                lower_ = b == 0xF0 ? 0x90 : 0x80;
                upper_ = b == 0xF4 ? 0x8F : 0xBF;
            } else {
                return false;
            }
        }
    }
    return true;
}

bool is_well_formed_utf8(std::string_view text) {
    Utf8Checker checker;
    return checker.feed(text) && checker.complete();
}

std::size_t utf8_sequence_length(std::string_view s) {
    Utf8Checker checker;
    for (std::size_t i = 0; i < s.size() && i < 4; ++i) {
        if (!checker.feed(s.substr(i, 1))) return 0;
        if (checker.complete()) return i + 1;
    }
    return 0;
}

}  // namespace tarny
