// UTF-8 repair, trimming and the streaming blank check.
#include "kelo/platform/UTF8.hpp"

#include <gtest/gtest.h>

namespace kelo::platform {
namespace {

// Invalid sequences become one U+FFFD per maximal subpart; valid text is unchanged.
TEST(UTF8Test, Repair) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xC3", fffd},
        {"\xE2\x82", fffd},
        {"\xE2\x82" "x", fffd + "x"},
        {"\xF0\x9F\x98", fffd},
        {"\xC0\xAF", fffd + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\x80\x80", fffd + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repairUTF8(c.in), c.out) << c.in;
        EXPECT_TRUE(isValidUTF8(repairUTF8(c.in)));
    }
}

// Trimming removes White_Space at both ends and nothing inside.
TEST(UTF8Test, Trim) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xC2\x85\xC2\xA0x\xE2\x80\xA8\xE2\x80\xA9\xE3\x80\x80", "x"},
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
        {"   ", ""},
        {"", ""},
        {"\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.in), c.out) << c.in;
}

// The blank check agrees with trimming, byte by byte, including split sequences.
TEST(UTF8Test, BlankDetector) {
    const std::string texts[] = {" \t", "\xE3\x80\x80 ", "\xE3\x80", " x", "\xFF", "\xC2\xA0\xC2", "", "\xE2\x80\x8B"};
    for (const auto& text : texts) {
        BlankDetector detector;
        for (char byte : text) detector.feed(byte);
        EXPECT_EQ(detector.blank(), isValidUTF8(text) && trimWhiteSpace(text).empty()) << text;
    }
}

}  // namespace
}  // namespace kelo::platform
