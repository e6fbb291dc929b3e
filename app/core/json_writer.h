// A small JSON writer for the texts the server produces. It writes strings as valid JSON
// whatever bytes they hold: bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tarny {

enum class JsonEscape {
    kMinimal,  // only what JSON requires: quote, backslash, control characters
    kHtmlSafe  // also "<", ">", "&", U+2028 and U+2029, so the text is safe inside HTML
};

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text,
                        JsonEscape escape = JsonEscape::kHtmlSafe);

// The content of a JSON string for `text`, without the surrounding quotes.
std::string json_escaped(std::string_view text, JsonEscape escape = JsonEscape::kMinimal);

}  // namespace tarny
