/*
 * Checks both escape modes against exact texts and then lets Boost.JSON read the results. The
 * first test compares byte for byte and proves the output parses; the second proves that reading
 * it gives back the original text.
 */
#include "core/json_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace tarny {
namespace {

TEST(JsonWriter, EscapesAsExpected) {
    // Both expected texts include the quotes. `minimal` also serves for json_escaped, whose result
    // is wrapped in quotes before it is compared.
    struct Case {
        std::string input;
        std::string html_safe;
        std::string minimal;
    };
    const Case cases[] = {
        {"plain text 123", R"("plain text 123")", R"("plain text 123")"},
        {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")", R"("say \"hi\" \\ bye")"},
        {"a\nb\rc\td\x01\x1f", R"("a\nb\rc\td\u0001\u001f")", R"("a\nb\rc\td\u0001\u001f")"},
        {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")",
         R"("<script>&</script>")"},
        {"line\u2028para\u2029", R"("line\u2028para\u2029")", "\"line\u2028para\u2029\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // stray continuation, truncated sequence, overlong, surrogate, beyond U+10FFFF
        {"a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
        {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")", R"("nul\u0000x")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Fresh for each case, because append_json_string adds to what the string already holds.
        std::string html, minimal;
        append_json_string(html, c.input, JsonEscape::kHtmlSafe);
        append_json_string(minimal, c.input, JsonEscape::kMinimal);
        EXPECT_EQ(html, c.html_safe);
        EXPECT_EQ(minimal, c.minimal);
        EXPECT_EQ(fmt::format("\"{}\"", json_escaped(c.input)), c.minimal);
        // Whatever went in, a JSON reader takes the output back.
        boost::system::error_code ec;
        // With an error code, parse reports a failure instead of throwing, so the remaining cases
        // still run.
        boost::json::parse(html, ec);
        EXPECT_FALSE(ec) << html;
        boost::json::parse(minimal, ec);
        EXPECT_FALSE(ec) << minimal;
    }
}

TEST(JsonWriter, ValidTextRoundTripsThroughAReader) {
    const std::string text = "{\"temp\": 21.5, \"note\": \"<b>\\u00e9\u2028</b>\"}\n";
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(boost::json::parse(out).as_string(), text);
}

}  // namespace
}  // namespace tarny
