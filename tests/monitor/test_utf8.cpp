#include "util/utf8.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace pal {
namespace {

TEST(Utf8Lossy, OneReplacementPerMaximalInvalidPart) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // a whole sequence stays
        {"a\xFF" "b", "a" + R + "b"},               // a byte that starts nothing
        {"\xE2\x82", R},                            // a cut-off sequence is one part
        {"\xF0\x9F\x98" "A", R + "A"},
        {"\xC0\xAF", R + R},                        // overlong lead: each byte on its own
        {"\xED\xA0\x80", R + R + R},                // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},        // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8Lossy, SplitsAtUnicodeWhiteSpace) {
    auto parts = split_unicode_whitespace("  a\xC2\xA0" "b\t\xE3\x80\x80 c\xE2\x80\x83\n");
    EXPECT_EQ(parts, (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_TRUE(split_unicode_whitespace(" \n ").empty());
}

}  // namespace
}  // namespace pal
