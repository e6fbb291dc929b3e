// Base64 of any bytes: standard alphabet, "=" filling to a multiple of four, no line breaks,
// and decoding (written out here after RFC 4648) gives the bytes back.
#include "core/base64.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string decode(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        int v = sextet(c);
        FUZZ_CHECK(v >= 0);
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    // The bits left over by the filling are zero.
    FUZZ_CHECK((bits & ((1u << count) - 1)) == 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string text = tarny::base64_encode(bytes);
    FUZZ_CHECK(text.size() == (size + 2) / 3 * 4);
    std::size_t filling = size % 3 == 0 ? 0 : 3 - size % 3;
    std::size_t first_fill = text.find('=');
    FUZZ_CHECK(first_fill == (filling == 0 ? std::string::npos : text.size() - filling));
    for (std::size_t i = 0; i < text.size() - filling; ++i)
        FUZZ_CHECK(sextet(text[i]) >= 0);
    FUZZ_CHECK(decode(text) == bytes);
    return 0;
}
