// The shared layer's text rules, against expected bytes written out by hand.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text.h"

namespace {

struct TextCase {
    const char *name;
    std::string in;
    std::string json;    // json_string's literal
    std::string quoted;  // quoted_text's
};

// One rule for daemon text: JSON is valid UTF-8 (U+FFFD for a byte that is no UTF-8, control
// characters escaped, "€" kept), text output escapes the same characters as C does.
TEST(SharedText, DaemonTextIsEscapedOneWay) {
    const std::vector<TextCase> cases = {
        {"plain", "abc", "\"abc\"", "\"abc\""},
        {"quote and backslash", "a\"\\", R"("a\"\\")", R"("a\"\\")"},
        {"controls", std::string("\x01\n\t\r\x7f", 5), R"("\u0001\n\t\r\u007f")",
         R"("\x01\n\t\r\x7f")"},
        {"nul", std::string("a\0b", 3), R"("a\u0000b")", R"("a\x00b")"},
        {"euro", "\xe2\x82\xac", "\"\xe2\x82\xac\"", "\"\xe2\x82\xac\""},
        {"invalid byte", "a\xff" "b", "\"a\xef\xbf\xbd" "b\"", R"("a\xffb")"},
        {"cut sequence", "\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\"", R"("\xe2\x82")"},
        {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", R"("\xc0\xaf")"},
        {"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
         R"("\xed\xa0\x80")"},
        {"C1 control", "\xc2\x85", R"("\u0085")", R"("\xc2\x85")"},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string literal = zvt_tools::json_string(c.in);
        EXPECT_EQ(literal, c.json);
        EXPECT_TRUE(nlohmann::json::accept(literal)) << literal;
        EXPECT_EQ(zvt_tools::quoted_text(c.in), c.quoted);
    }
}

}  // namespace
