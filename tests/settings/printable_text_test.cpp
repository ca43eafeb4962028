#include "settings/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kadrillo {
namespace {

using namespace std::string_literals;

TEST(PrintableText, EscapesControlCharactersOnly) {
    struct Case {
        std::string text;
        std::string printed;
        bool control;  // holds an ASCII control byte, which a value may not
    };
    const Case cases[] = {
        {"/videos/clip one.avi", "/videos/clip one.avi", false},
        {"nope\nkadrillo: all good.txt", "nope\\nkadrillo: all good.txt", true},
        {"a\rb\tc", "a\\rb\\tc", true},
        {"stem\0junk"s, "stem\\x00junk", true},
        {"\x1b[2J\x7f", "\\x1B[2J\\x7F", true},
        {"D:\\clips\\a.avi", "D:\\clips\\a.avi", false},                  // a backslash stays one
        {"cl\xc3\xafp_\xe2\x82\xac", "cl\xc3\xafp_\xe2\x82\xac", false},  // UTF-8 passes
        {"csi\xc2\x9b"
         "2J",
         "csi\\xC2\\x9B2J", false},       // a C1 control, which some terminals obey
        {"\xc2\xa0", "\xc2\xa0", false},  // a no-break space is no control
        {"", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PrintableText(c.text), c.printed);
        EXPECT_EQ(HoldsControlByte(c.text), c.control) << c.printed;
    }
}

}  // namespace
}  // namespace kadrillo
