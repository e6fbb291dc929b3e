// Media-type sniffing of a resource whose type is unknown, after the WHATWG MIME Sniffing
// standard: the image type pattern table, then the rule that tells text from binary data.
// Scriptable types (HTML, XML, PDF) are never sniffed, as for a resource shown as an image.
#pragma once

#include <string>
#include <string_view>

namespace tarny {

// How many leading bytes the sniffing looks at (the standard's resource header).
inline constexpr std::size_t kSniffLength = 1445;

// The image type of `bytes` ("image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp",
// "image/x-icon"), or an empty text when no image signature matches.
std::string sniff_image_type(std::string_view bytes);

// The sniffed media type of `bytes`: an image type when a signature matches, otherwise
// "text/plain; charset=..." for text and "application/octet-stream" for binary data.
// Never empty.
std::string sniff_media_type(std::string_view bytes);

}  // namespace tarny
