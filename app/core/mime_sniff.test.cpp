/*
 * Checks the sniffing in its order of decisions: image signatures, then byte order marks, then the
 * search for binary bytes. Tables hold inputs with their expected types, including near misses
 * that must fall through to a later step. The last test pins down how many leading bytes count.
 */
#include "core/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace tarny {
namespace {

using namespace std::string_literals;

// `bytes` is a std::string so that it can hold NUL. Rows with a NUL inside need the s suffix,
// which keeps the literal's full length; a plain literal would end at the first NUL. `name`
// identifies the row when a check fails.
struct SniffCase {
    std::string name;
    std::string bytes;
    std::string expected;
};

TEST(MimeSniff, ImageSignatures) {
    // The two WebP rows carry different size fields. The mask is zero at those four positions, so
    // whatever stands there compares equal to the pattern's zero bytes.
    const SniffCase cases[] = {
        {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        {"png signature alone", "\x89PNG\r\n\x1a\n"s, "image/png"},
        {"jpeg jfif", "\xff\xd8\xff\xe0\0\x10JFIF\0"s, "image/jpeg"},
        {"jpeg three bytes", "\xff\xd8\xff"s, "image/jpeg"},
        {"gif87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
        {"gif89a", "GIF89a\x01\0\x01\0\x80\0\0"s, "image/gif"},
        {"webp, any size field", "RIFF\x24\x10\x00\x00WEBPVP8 "s, "image/webp"},
        {"webp lossless", "RIFF\xff\xff\xff\xffWEBPVP8L"s, "image/webp"},
        {"bmp", "BM\x36\0\0\0\0\0"s, "image/bmp"},
        {"bmp two bytes", "BM"s, "image/bmp"},
        {"ico", "\0\0\x01\0\x01\0\x10\x10"s, "image/x-icon"},
        {"cur", "\0\0\x02\0\x01\0"s, "image/x-icon"},
    };
    for (const auto& c : cases) {
        // Both functions must agree here, since sniff_media_type returns the image type as soon as
        // one is found.
        EXPECT_EQ(sniff_media_type(c.bytes), c.expected) << c.name;
        EXPECT_EQ(sniff_image_type(c.bytes), c.expected) << c.name;
    }
}

TEST(MimeSniff, NearMissesOfImageSignaturesFallToTheTextOrBinaryRule) {
    // The expected type depends on the bytes that remain: "\xff\xd8" holds no binary data byte and
    // counts as text, while the shortened PNG signature contains 0x1a and counts as binary.
    const SniffCase cases[] = {
        // a signature cut short is no match
        {"png without its last byte", "\x89PNG\r\n\x1a"s, "application/octet-stream"},
        {"jpeg two bytes", "\xff\xd8"s, "text/plain; charset=utf-8"},
        {"gif version 88a", "GIF88a"s, "text/plain; charset=utf-8"},
        {"gif8 alone", "GIF8"s, "text/plain; charset=utf-8"},
        {"riff that is not webp", "RIFF\x24\0\0\0WAVEfmt "s, "application/octet-stream"},
        {"webp without VP", "RIFF\x24\x10\x00\x00WEBPXX"s, "application/octet-stream"},
        {"lower-case bm", "bm"s, "text/plain; charset=utf-8"},
        {"icon type 3", "\0\0\x03\0"s, "application/octet-stream"},
        // patterns do not skip leading white space
        {"png after a blank", " \x89PNG\r\n\x1a\n"s, "application/octet-stream"},
        {"gif after a line feed", "\nGIF89a"s, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sniff_media_type(c.bytes), c.expected) << c.name;
        // An empty result shows that the type above came from the text or binary rule, not from a
        // signature.
        EXPECT_EQ(sniff_image_type(c.bytes), "") << c.name;
    }
}

TEST(MimeSniff, TextOrBinaryRule) {
    // An empty input has no byte that could make it binary, so it is text. The UTF-8 mark followed
    // by NUL is text too, because marks are tested before the search for binary bytes. The literal
    // with the control bytes is split after \x0c because a hex escape takes in all hex digits that
    // follow, and the next letter is "d".
    const SniffCase cases[] = {
        {"empty resource", "", "text/plain; charset=utf-8"},
        {"ascii", "hello, world", "text/plain; charset=utf-8"},
        {"html page", "<!DOCTYPE html><html><body>502</body></html>", "text/plain; charset=utf-8"},
        {"json", "{\"a\":1}", "text/plain; charset=utf-8"},
        // bytes that occur in text: tab, line feed, form feed, carriage return, escape, and
        // every byte from 0x20 up
        {"text control bytes",
         "a\tb\nc\x0c"
         "d\re\x1b[0m\x7f\x80\xff",
         "text/plain; charset=utf-8"},
        {"utf-8 text", "Gem\xc3\xa4\xc3\x9f", "text/plain; charset=utf-8"},
        {"utf-16be bom", "\xfe\xff\0h\0i"s, "text/plain; charset=utf-16be"},
        {"utf-16le bom", "\xff\xfeh\0i\0"s, "text/plain; charset=utf-16le"},
        {"utf-8 bom before a nul", "\xef\xbb\xbf\0"s, "text/plain; charset=utf-8"},
        // the binary data bytes
        {"nul", "abc\0def"s, "application/octet-stream"},
        {"0x08", "abc\x08", "application/octet-stream"},
        {"0x0b", "abc\x0b", "application/octet-stream"},
        {"0x0e", "abc\x0e", "application/octet-stream"},
        {"0x1a", "abc\x1a", "application/octet-stream"},
        {"0x1c", "abc\x1c", "application/octet-stream"},
        {"0x1f", "abc\x1f", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sniff_media_type(c.bytes), c.expected) << c.name;
    }
}

TEST(MimeSniff, OnlyTheResourceHeaderIsExamined) {
    std::string text(kSniffLength, 'a');
    // The NUL lands at index kSniffLength, the first position outside the header, and must not
    // matter.
    EXPECT_EQ(sniff_media_type(text + '\0'), "text/plain; charset=utf-8");
    // Now the NUL is the last byte inside the header, at index kSniffLength - 1, and turns the
    // result to binary.
    text.back() = '\0';
    EXPECT_EQ(sniff_media_type(text), "application/octet-stream");
}

}  // namespace
}  // namespace tarny
