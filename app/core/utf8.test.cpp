#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarny;

TEST(Utf8Checker, RefusesMalformedTextAsSoonAsItCannotBecomeWellFormed) {
    struct Case {
        std::vector<std::string> pieces;
        bool well_formed;  // every piece was accepted
        bool complete;     // and the text does not end inside a character
    };
    const Case cases[] = {
        {{"plain ascii"}, true, true},
        {{"\xE2", "\x82", "\xAC"}, true, true},  // the euro sign, a byte at a time
        {{"ok \xE2\x82"}, true, false},          // cut short: fine so far, not complete
        {{"\xF0\x9F\x98\x80"}, true, true},      // four bytes
        {{"\xC0\xAF"}, false, false},            // overlong
        {{"\xE0\x80\xAF"}, false, false},        // overlong in three bytes
        {{"\xED\xA0\x80"}, false, false},        // a surrogate
        {{"\xF4\x90\x80\x80"}, false, false},    // past U+10FFFF
        {{"\xF5"}, false, false},
        {{"ok \xE2\x82", "\x28"}, false, false},  // broken across pieces
        {{"\x80"}, false, false},                 // a lone continuation byte
    };
    for (const Case& c : cases) {
        Utf8Checker checker;
        bool accepted = true;
        for (const auto& piece : c.pieces)
            accepted = accepted && checker.feed(piece);
        EXPECT_EQ(accepted, c.well_formed) << testing::PrintToString(c.pieces);
        EXPECT_EQ(accepted && checker.complete(), c.complete) << testing::PrintToString(c.pieces);
    }
}

TEST(Utf8SequenceLength, IsTheLengthOfTheFirstCharacterOrZero) {
    struct Case {
        std::string text;
        std::size_t length;
    };
    const Case cases[] = {
        {"a\xE2\x82\xAC", 1}, {"\xC3\xA9x", 2}, {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80!", 4},
        {"\xE2\x82", 0},      {"\xC0\xAF", 0},  {"\xED\xA0\x80", 0}, {"\xF4\x90\x80\x80", 0},
        {"\x80", 0},          {"\xFF", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8_sequence_length(c.text), c.length) << testing::PrintToString(c.text);
}

TEST(Utf8, WholeTextMustBeWellFormedAndEndOnACharacter) {
    EXPECT_TRUE(is_well_formed_utf8("assets/kl\xC3\xA9ur.css"));
    EXPECT_TRUE(is_well_formed_utf8(""));
    EXPECT_FALSE(is_well_formed_utf8("index.html\xE2\x82"));
    EXPECT_FALSE(is_well_formed_utf8("\xC0\xAE\xC0\xAE/etc"));
}
