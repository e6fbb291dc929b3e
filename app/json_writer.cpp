#include "json_writer.h"

#include <fmt/format.h>

namespace tarny {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t utf8_sequence_length(std::string_view s) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        unsigned char b1 = byte(1);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
        if (b0 == 0xED && b1 >= 0xA0) return 0;  // UTF-16 surrogates
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        unsigned char b1 = byte(1);
        if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
        if (b0 == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

void append_escaped(std::string& out, std::string_view text, JsonEscape escape) {
    const bool html = escape == JsonEscape::kHtmlSafe;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t n = utf8_sequence_length(text.substr(i));
            if (n == 0) {
                out += "\\ufffd";
                ++i;
                continue;
            }
            std::string_view seq = text.substr(i, n);
            if (html && seq == "\u2028") {
                out += "\\u2028";
            } else if (html && seq == "\u2029") {
                out += "\\u2029";
            } else {
                out += seq;
            }
            i += n;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
            case '>':
            case '&':
                if (html) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
                break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, JsonEscape escape) {
    out += '"';
    append_escaped(out, text, escape);
    out += '"';
}

std::string json_escaped(std::string_view text, JsonEscape escape) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, escape);
    return out;
}

}  // namespace tarny
