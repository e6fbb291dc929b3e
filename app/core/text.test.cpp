#include "core/text.h"

#include <gtest/gtest.h>

using namespace tarny;

TEST(Text, TrimBlanksTakesSpacesAndTabsAtTheEndsOnly) {
    EXPECT_EQ(trim_blanks(" \t gzip, br\t "), "gzip, br");
    EXPECT_EQ(trim_blanks(" \t "), "");
    EXPECT_EQ(trim_blanks("a\nb"), "a\nb");
    EXPECT_EQ(trim_blanks("\r\nx\r\n"), "\r\nx\r\n");  // line ends are not blanks
}

TEST(Text, CaseIsIgnoredForAsciiLettersOnly) {
    EXPECT_TRUE(equals_ignoring_case("Content-Type", "content-TYPE"));
    EXPECT_FALSE(equals_ignoring_case("upgrade", "upgrades"));
    EXPECT_FALSE(equals_ignoring_case("@", "`"));  // 0x40 and 0x60 differ by the case bit
    EXPECT_FALSE(equals_ignoring_case("\xC3\x89", "\xC3\xA9"));  // É and é stay apart
    EXPECT_EQ(to_lower_ascii("Example.ORG:8084"), "example.org:8084");
    EXPECT_EQ(to_lower_ascii("\xC3\x89"), "\xC3\x89");
}

TEST(Text, AsciiDigitsAreZeroToNineOnly) {
    EXPECT_TRUE(is_ascii_digits("0123456789"));
    EXPECT_TRUE(is_ascii_digits(""));
    EXPECT_FALSE(is_ascii_digits("80/"));  // '/' and ':' stand either side of the digits
    EXPECT_FALSE(is_ascii_digits(":80"));
    EXPECT_FALSE(is_ascii_digits("\xD9\xA3"));  // an Arabic-Indic three is no ASCII digit
}

TEST(Text, EscapeHtmlReplacesTheFiveMarkupCharactersOnly) {
    EXPECT_EQ(escape_html("/a?q=\"><script>alert('x')</script>&b"),
              "/a?q=&#34;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;b");
    EXPECT_EQ(escape_html("/plain-path_1.2~%20"), "/plain-path_1.2~%20");
    EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");  // escaped text is escaped again, not kept
}
