// JSONValue: reading, writing, equality and accessors.
#include "kelo/json/JSONValue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelo {
namespace {

constexpr double twoTo53 = 9007199254740992.0;

// Numbers are written in their shortest form, integral values below 2^53 as plain integers.
TEST(JSONValueTest, NumberWriting) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {3, "3"},
        {3.0, "3"},
        {-12.0, "-12"},
        {0.1, "0.1"},
        {-0.5, "-0.5"},
        {-2.5, "-2.5"},
        {0.0001, "0.0001"},
        {1e15, "1000000000000000"},
        {123456789012.5, "123456789012.5"},
        {twoTo53 - 1, "9007199254740991"},
        {twoTo53, "9007199254740992"},
        {-0.0, "-0"},
        {1e-7, "1e-07"},
        {1e300, "1e+300"},
        {45, "45"},
        {-32700, "-32700"},
    };
    for (const auto& c : cases) {
        const std::string text = JSONValue(c.value).encoded();
        EXPECT_EQ(text, c.text) << c.value;
        // Whatever the notation, the text reads back as the same float, sign of zero included.
        const double back = *JSONValue::parse(text).number();
        EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << text;
        EXPECT_EQ(back, c.value) << text;
    }
}

// Integers beyond 2^53 round to the nearest float when read, and are echoed that way.
TEST(JSONValueTest, LargeIntegersRound) {
    EXPECT_EQ(JSONValue::parse("9007199254740993").number(), twoTo53);
    EXPECT_EQ(JSONValue::parse("9007199254740993").encoded(), "9007199254740992");
    EXPECT_EQ(JSONValue::parse("18446744073709551617").number(), 18446744073709551616.0);
    EXPECT_EQ(JSONValue::parse("-9223372036854775809").number(), -9223372036854775808.0);
    // Correctly rounded decimal reading.
    EXPECT_EQ(JSONValue::parse("0.1").number(), 0.1);
    EXPECT_EQ(JSONValue::parse("2.2250738585072014e-308").number(), 2.2250738585072014e-308);
    EXPECT_EQ(JSONValue::parse("1.7976931348623157e308").number(), 1.7976931348623157e308);
    EXPECT_EQ(JSONValue::parse("3.0").encoded(), "3");
    // Below the smallest float the nearest one is zero; beyond the largest, the read fails.
    EXPECT_EQ(JSONValue::parse("1e-400").number(), 0.0);
    EXPECT_TRUE(std::signbit(*JSONValue::parse("-1e-400").number()));
}

// Strings: quotation mark, reverse solidus, solidus and control characters are escaped;
// everything else, non-ASCII included, is written raw.
TEST(JSONValueTest, StringEscapes) {
    struct Case {
        std::string value;
        const char* text;
    };
    const Case cases[] = {
        {"a/b/c", R"("a\/b\/c")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x98\x80\""},
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSONValue(c.value).encoded(), c.text);
        EXPECT_EQ(*JSONValue::parse(c.text).string(), c.value);
    }
    EXPECT_EQ(JSONValue("a/b").encoded(JSONWriteOptions{.escapeSolidus = false}), R"("a/b")");
    EXPECT_EQ(*JSONValue::parse(R"("\ud83d\ude00 \u00e9")").string(), "\xF0\x9F\x98\x80 \xC3\xA9");
}

// Texts that are not exactly one standard JSON value fail to read.
TEST(JSONValueTest, ReadsThatFail) {
    const char* texts[] = {
        "",
        "   ",
        "[1,]",
        "{\"a\":1,}",
        "// comment\n1",
        "/* c */ 1",
        "NaN",
        "Infinity",
        "-Infinity",
        "1 2",
        "{} {}",
        "'a'",
        "{a:1}",
        "\"unterminated",
        "[1, 2",
        "{\"a\":",
        "\"\xff\"",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "01",
        "1.",
        "+1",
        "1e400",
        "\"\\ud800\"x",
        "tru",
    };
    for (const char* text : texts) {
        EXPECT_THROW((void)JSONValue::parse(text), JSONReadError) << text;
    }
}

// Each JSON kind reaches exactly one case, and accessors never convert.
TEST(JSONValueTest, CasesAndAccessors) {
    const JSONValue text = JSONValue::parse(R"("3")");
    EXPECT_EQ(text.kind(), JSONValue::Kind::string);
    EXPECT_EQ(*text.string(), "3");
    EXPECT_FALSE(text.number());

    const JSONValue truth = JSONValue::parse("true");
    EXPECT_EQ(truth.boolean(), true);
    EXPECT_FALSE(truth.number());

    const JSONValue one = JSONValue::parse("1");
    EXPECT_EQ(one.number(), 1.0);
    EXPECT_FALSE(one.boolean());

    const JSONValue null = JSONValue::parse(" null ");
    EXPECT_TRUE(null.isNull());
    EXPECT_FALSE(null.string() || null.object() || null.array() || null.number() || null.boolean());

    const JSONValue nested = JSONValue::parse(R"({"a":[1,{"b":null}]})");
    const JSONArray& a = *nested.member("a")->array();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].kind(), JSONValue::Kind::number);
    EXPECT_TRUE(a[1].member("b")->isNull());
    EXPECT_EQ(JSONValue::parse(nested.encoded()), nested);

    EXPECT_EQ(JSONValue(JSONObject{}).encoded(), "{}");
    EXPECT_EQ(JSONValue(JSONArray{}).encoded(), "[]");
    EXPECT_EQ(JSONValue::parse("\"lone\"").encoded(), "\"lone\"");
}

// Equality: same case and equal payloads; floats compare as numbers.
TEST(JSONValueTest, Equality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(JSONValue(nan), JSONValue(nan));
    EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
    EXPECT_EQ(JSONValue::parse(R"({"a":1,"b":2})"), JSONValue::parse(R"({"b":2,"a":1})"));
    EXPECT_NE(JSONValue::parse(R"({"a":1})"), JSONValue::parse(R"({"a":1,"b":2})"));
    EXPECT_NE(JSONValue::parse("[1,2]"), JSONValue::parse("[2,1]"));
    EXPECT_NE(JSONValue(1), JSONValue(true));
    EXPECT_NE(JSONValue("1"), JSONValue(1));
    EXPECT_NE(JSONValue(nullptr), JSONValue(false));
    EXPECT_EQ(JSONValue(nullptr), JSONValue::parse("null"));
    EXPECT_EQ(JSONValue(JSONArray{JSONValue(nan)}) == JSONValue(JSONArray{JSONValue(nan)}), false);
}

// A non-finite number anywhere makes the whole write fail and leaves no text behind.
TEST(JSONValueTest, NonFiniteNumbersAreNotWritten) {
    const JSONValue value(JSONArray{1, JSONObject{{"x", std::numeric_limits<double>::infinity()}}});
    EXPECT_THROW((void)value.encoded(), JSONWriteError);
    std::string out = "prefix";
    EXPECT_THROW(value.encode(out), JSONWriteError);
    EXPECT_EQ(out, "prefix");
    EXPECT_THROW((void)JSONValue(std::nan("")).encoded(), JSONWriteError);
}

// Deep nesting up to the reader's depth limit works; beyond it the read fails cleanly.
TEST(JSONValueTest, Nesting) {
    const std::string deep = std::string(500, '[') + std::string(500, ']');
    EXPECT_EQ(JSONValue::parse(deep).encoded(), deep);
    const std::string tooDeep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW((void)JSONValue::parse(tooDeep), JSONReadError);
}

}  // namespace
}  // namespace kelo
