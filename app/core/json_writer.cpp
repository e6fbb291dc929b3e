/*
 * Escapes text for use in JSON strings. Both public functions rely on append_escaped, which walks
 * the text once: bytes from 0x80 up are taken as whole UTF-8 sequences, and ASCII is handled
 * character by character. append_json_string puts quotes around the result, while json_escaped
 * leaves them to the caller.
 */
#include "core/json_writer.h"

#include "core/utf8.h"

#include <fmt/format.h>

namespace tarny {
namespace {

void append_escaped(std::string& out, std::string_view text, JsonEscape escape) {
    const bool html = escape == JsonEscape::kHtmlSafe;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t n = utf8_sequence_length(text.substr(i));
            if (n == 0) {
                out += "\\ufffd";
                // Skips a single byte, so a valid character right after a broken one is still
                // read. The cut-off "\xe2\x82" therefore gives two replacements.
                ++i;
                continue;
            }
            std::string_view seq = text.substr(i, n);
            // JSON allows both separators inside strings, but older JavaScript treats them as line
            // ends, which would break a string literal in a script.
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
