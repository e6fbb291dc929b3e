/*
 * Compares base64_encode with fixed expected texts: short inputs with and without padding, the
 * whole alphabet, NUL and high bytes, and an input of 3000 bytes.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tarny {
namespace {

TEST(Base64, Rfc4648TestVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(base64_encode(input), expected) << "input \"" << input << "\"";
    }
}

TEST(Base64, EverySixBitValueMapsToTheStandardAlphabet) {
    // 48 bytes whose 64 six-bit groups count up from 0 to 63.
    const unsigned char counting[] = {0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30,
                                      0xd3, 0x8f, 0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96,
                                      0x9b, 0x71, 0xd7, 0x9f, 0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7,
                                      0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf, 0xc3, 0x1c, 0xb3, 0xd3,
                                      0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf};
    // The length is given explicitly: the array starts with 0x00 and has no terminator, so it
    // cannot be read as a C string.
    const std::string input(reinterpret_cast<const char*>(counting), sizeof counting);
    EXPECT_EQ(base64_encode(input),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(Base64, BinaryBytesAndPaddingOfHighValues) {
    EXPECT_EQ(base64_encode(std::string("\0", 1)), "AA==");
    EXPECT_EQ(base64_encode(std::string("\0\0", 2)), "AAA=");
    // The first six bits of 0xff are 63, "/". The two bits left are filled with four zero bits to
    // 110000, which is 48, "w".
    EXPECT_EQ(base64_encode("\xff"), "/w==");
    EXPECT_EQ(base64_encode("\xff\xff"), "//8=");
    EXPECT_EQ(base64_encode("\xfb\xff\xbf"), "+/+/");
    // The PNG signature, the start of every radar image.
    EXPECT_EQ(base64_encode("\x89PNG\r\n\x1a\n"), "iVBORw0KGgo=");
}

TEST(Base64, LongInputHasNoLineBreaks) {
    // Three bytes 0xa5 split into 101001 011010 010110 100101, that is 41, 26, 22 and 37, or
    // "paWl". 3000 bytes are 1000 such groups, hence 4000 characters and no other letters.
    const std::string input(3000, '\xa5');
    const std::string encoded = base64_encode(input);
    EXPECT_EQ(encoded.size(), 4000u);
    EXPECT_EQ(encoded.find_first_not_of("paWl"), std::string::npos);
    EXPECT_EQ(encoded.substr(0, 4), "paWl");
}

}  // namespace
}  // namespace tarny
