#include "core/mime_sniff.h"

#include <array>
#include <cstddef>

namespace tarny {
namespace {

struct Pattern {
    std::string_view pattern;
    std::string_view mask;  // same length as the pattern
    std::string_view type;
};

using namespace std::string_view_literals;

// The image type pattern table, in the standard's order. No pattern of this table skips
// leading white space.
constexpr std::array<Pattern, 8> kImagePatterns = {{
    {"\x00\x00\x01\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"sv},  // Windows icon
    {"\x00\x00\x02\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"sv},  // Windows cursor
    {"BM"sv, "\xff\xff"sv, "image/bmp"sv},
    {"GIF87a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"sv},
    {"GIF89a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv,
     "image/webp"sv},
    {"\x89PNG\r\n\x1a\n"sv, "\xff\xff\xff\xff\xff\xff\xff\xff"sv, "image/png"sv},
    {"\xff\xd8\xff"sv, "\xff\xff\xff"sv, "image/jpeg"sv},
}};

bool matches(std::string_view input, const Pattern& p) {
    if (input.size() < p.pattern.size()) return false;
    for (std::size_t i = 0; i < p.pattern.size(); ++i) {
        const auto masked =
            static_cast<unsigned char>(input[i]) & static_cast<unsigned char>(p.mask[i]);
        if (masked != static_cast<unsigned char>(p.pattern[i])) return false;
    }
    return true;
}

// 0x00-0x08, 0x0B, 0x0E-0x1A and 0x1C-0x1F; tab, line feed, form feed, carriage return and
// escape occur in text.
bool is_binary_data_byte(unsigned char c) {
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string sniff_image_type(std::string_view bytes) {
    const std::string_view header = bytes.substr(0, kSniffLength);
    for (const Pattern& p : kImagePatterns) {
        if (matches(header, p)) return std::string(p.type);
    }
    return {};
}

std::string sniff_media_type(std::string_view bytes) {
    const std::string_view header = bytes.substr(0, kSniffLength);
    if (std::string image = sniff_image_type(header); !image.empty()) return image;

    // Distinguishing text from binary: a byte order mark names a text encoding ...
    if (header.starts_with("\xfe\xff"sv)) return "text/plain; charset=utf-16be";
    if (header.starts_with("\xff\xfe"sv)) return "text/plain; charset=utf-16le";
    if (header.starts_with("\xef\xbb\xbf"sv)) return "text/plain; charset=utf-8";
    // ... otherwise one binary data byte in the header makes the resource binary.
    for (char c : header) {
        if (is_binary_data_byte(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace tarny
