// JSONValue: reads and writes at the edges of the number range and of the text rules.
#include "kelo/json/JSONValue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace kelo {
namespace {

// Every finite float is written in a form that reads back as the same float, whichever
// notation the writer picks for it.
TEST(JSONValueAuditTest, NumbersRoundTrip) {
    const double values[] = {
        5e-324,                    // smallest subnormal
        2.2250738585072014e-308,   // smallest normal
        9.999e-05,                 // just below the plain-notation range
        0.0001,
        0.30000000000000004,
        4503599627370495.5,        // largest magnitude with a fraction
        -9007199254740991.0,       // 2^53 - 1
        9007199254740994.0,        // 2^53 + 2
        1e21,
        18446744073709551616.0,    // 2^64
        std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::max(),
    };
    for (double value : values) {
        const std::string text = JSONValue(value).encoded();
        EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
        EXPECT_EQ(JSONValue::parse(text).number(), value) << text;
    }
}

// Texts that break the JSON text rules fail even where the failure sits at the very end or
// in a member name.
TEST(JSONValueAuditTest, ReadsThatFail) {
    const std::string texts[] = {
        R"("\ud800")",             // lone high surrogate
        R"("\udc00")",             // lone low surrogate
        R"("\ud800\u0041")",       // high surrogate without its pair
        "{\"\xff\":1}",            // invalid UTF-8 in a member name
        "{\"a\xC0\xAF\":1}",       // overlong encoding in a member name
        "\f1",                     // form feed is not JSON white space
        "1\f",
        "\xC2\xA0" "1",            // nor is U+00A0
        std::string("1\0", 2),     // a NUL after the value
    };
    for (const auto& text : texts) {
        EXPECT_THROW((void)JSONValue::parse(text), JSONReadError) << text;
    }
}

// A number is rounded to the nearest float however it is spelled: a magnitude that
// underflows reads as zero with or without an exponent, and one beyond the float range
// never reads as zero. Disabled until the reader tells underflow from overflow by the
// value rather than by the sign of the exponent.
TEST(JSONValueAuditTest, OutOfRangeNumbersBySpelling) {
    const auto read = [](const std::string& text) -> std::optional<double> {
        try {
            return JSONValue::parse(text).number();
        } catch (const JSONReadError&) {
            return std::nullopt;
        }
    };
    const std::string tinyPlain = "0." + std::string(400, '0') + "1";
    EXPECT_EQ(read(tinyPlain), 0.0);
    const auto negative = read("-" + tinyPlain);
    EXPECT_TRUE(negative && *negative == 0.0 && std::signbit(*negative));
    // 10^400, spelled with a negative exponent: a failed read or an infinity, never zero.
    EXPECT_NE(read("1" + std::string(500, '0') + "e-100"), 0.0);
}

}  // namespace
}  // namespace kelo
