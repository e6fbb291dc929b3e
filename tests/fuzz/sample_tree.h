// The application tree that the fuzz targets serve: the shape of the real one (page shell,
// icon, assets with script, stylesheet and a font, a nested folder), with small contents.
#pragma once

#include "net/embedded_files.h"

#include <array>
#include <string_view>

namespace tarny::fuzz {

inline constexpr std::string_view kIndexPage =
    "<!doctype html><html><body><div id=\"root\"></div></body></html>";

inline const std::array<EmbeddedFile, 6> kSampleFiles = {{
    {"index.html", kIndexPage},
    {"favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
    {"assets/index-AbCd1234.js", "console.log('app');"},
    {"assets/index-EfGh5678.css", "html{color:#fff}"},
    {"assets/Menlo_Regular-Xy12Ab34.ttf", std::string_view("\x00\x01\x00\x00\x00\x0cglyphs", 12)},
    {"assets/deeper/data.bin", std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10)},
}};

}  // namespace tarny::fuzz
