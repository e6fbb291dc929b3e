// Media-type sniffing of any bytes: the answer is never empty, is one of the types the rules
// can give, depends only on the first 1445 bytes, and is an image type exactly when the
// bytes begin with that image's signature.
#include "core/mime_sniff.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

using namespace tarny;

namespace {

std::string expected_image(std::string_view b) {
    auto starts = [&](std::string_view p) { return b.starts_with(p); };
    using namespace std::string_view_literals;
    if (starts("\x00\x00\x01\x00"sv) || starts("\x00\x00\x02\x00"sv)) return "image/x-icon";
    if (starts("BM")) return "image/bmp";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (b.size() >= 14 && starts("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("\xff\xd8\xff")) return "image/jpeg";
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    static const std::set<std::string> kTypes = {"image/x-icon",
                                                 "image/bmp",
                                                 "image/gif",
                                                 "image/webp",
                                                 "image/png",
                                                 "image/jpeg",
                                                 "text/plain; charset=utf-16be",
                                                 "text/plain; charset=utf-16le",
                                                 "text/plain; charset=utf-8",
                                                 "application/octet-stream"};
    std::string type = sniff_media_type(bytes);
    FUZZ_CHECK(kTypes.contains(type));
    FUZZ_CHECK(type == sniff_media_type(bytes.substr(0, kSniffLength)));
    std::string image = sniff_image_type(bytes);
    FUZZ_CHECK(image == expected_image(bytes));
    if (!image.empty()) FUZZ_CHECK(type == image);
    if (type == "application/octet-stream") {
        bool binary = false;
        for (unsigned char c : bytes.substr(0, kSniffLength))
            binary |=
                c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
        FUZZ_CHECK(binary);
    }
    return 0;
}
