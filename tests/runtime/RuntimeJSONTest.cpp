// RuntimeJSON: reading, writing, member access, identifiers and equality.
#include "kelo/runtime/RuntimeJSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelo {
namespace {

// A mixed array reads into the matching cases.
TEST(RuntimeJSONTest, ReadsEveryKind) {
    const RuntimeJSON value = RuntimeJSON::parse(R"([1, "a", null, {"k": true}, -2.5])");
    const RuntimeJSON expected(RuntimeJSON::Array{1, "a", nullptr, RuntimeJSON::Object{{"k", true}}, -2.5});
    EXPECT_EQ(value, expected);
    EXPECT_THROW((void)RuntimeJSON::parse("[1,]"), JSONReadError);
    EXPECT_THROW((void)RuntimeJSON::parse("1 2"), JSONReadError);
    EXPECT_THROW((void)RuntimeJSON::parse(""), JSONReadError);
    EXPECT_THROW((void)RuntimeJSON::parse("1e999"), JSONReadError);
}

// Numbers too small for a float read as zero with their sign, as any JSON reader rounds
// them; only magnitudes beyond the float range fail.
TEST(RuntimeJSONTest, NumbersAtTheEdgesOfTheFloatRange) {
    EXPECT_EQ(RuntimeJSON::parse(R"({"t":1e-400})")["t"], RuntimeJSON(0.0));
    EXPECT_EQ(RuntimeJSON::parse("2e-324"), RuntimeJSON(0.0));
    const std::optional<double> negative = RuntimeJSON::parse("-1e-400").number();
    ASSERT_TRUE(negative);
    EXPECT_TRUE(std::signbit(*negative));
    EXPECT_EQ(RuntimeJSON::parse("5e-324"), RuntimeJSON(5e-324));
    EXPECT_EQ(RuntimeJSON::parse("1.7976931348623157e308"), RuntimeJSON(1.7976931348623157e308));
    EXPECT_THROW((void)RuntimeJSON::parse("-1e400"), JSONReadError);
}

// "-0" reads as the float minus zero, so writing it back gives the same text.
TEST(RuntimeJSONTest, MinusZero) {
    for (const char* text : {"-0", "-0.0", "-0e5"}) {
        const std::optional<double> value = RuntimeJSON::parse(text).number();
        ASSERT_TRUE(value) << text;
        EXPECT_TRUE(std::signbit(*value)) << text;
        EXPECT_EQ(RuntimeJSON::parse(text).encoded(), "-0") << text;
    }
    EXPECT_FALSE(std::signbit(*RuntimeJSON::parse("0").number()));
}

// Member access gives the member, or null for anything else.
TEST(RuntimeJSONTest, MemberAccess) {
    const RuntimeJSON value = RuntimeJSON::parse(R"({"id": 12, "n": null})");
    EXPECT_EQ(value["id"], RuntimeJSON(12));
    EXPECT_EQ(value["id"].identifier(), "12");
    EXPECT_TRUE(value["missing"].isNull());
    EXPECT_TRUE(value["n"].isNull());
    EXPECT_TRUE(RuntimeJSON(RuntimeJSON::Array{1})["id"].isNull());
    EXPECT_TRUE(value["id"]["deeper"].isNull());
}

// Identifiers: strings as they are, integral numbers in the signed 64-bit range.
TEST(RuntimeJSONTest, Identifier) {
    const std::pair<RuntimeJSON, std::optional<std::string>> cases[] = {
        {RuntimeJSON(7), "7"},
        {RuntimeJSON(7.0), "7"},
        {RuntimeJSON(-3), "-3"},
        {RuntimeJSON(-0.0), "0"},
        {RuntimeJSON(7.5), std::nullopt},
        {RuntimeJSON(2.5), std::nullopt},
        {RuntimeJSON(1e19), std::nullopt},
        {RuntimeJSON(9223372036854775808.0), std::nullopt},
        {RuntimeJSON(-9223372036854775808.0), "-9223372036854775808"},
        {RuntimeJSON(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {RuntimeJSON(std::numeric_limits<double>::infinity()), std::nullopt},
        {RuntimeJSON("abc"), "abc"},
        {RuntimeJSON(true), std::nullopt},
        {RuntimeJSON(nullptr), std::nullopt},
        {RuntimeJSON(RuntimeJSON::Object{}), std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(value.identifier(), expected) << value.encodedString();
}

// Compact text: "/" escaped, integral numbers without a fraction, non-finite gives "".
TEST(RuntimeJSONTest, EncodedString) {
    EXPECT_EQ(RuntimeJSON(RuntimeJSON::Object{{"p", "a/b"}}).encodedString(), R"({"p":"a\/b"})");
    EXPECT_EQ(RuntimeJSON(RuntimeJSON::Array{1.0, 0.5, false, nullptr, "x"}).encodedString(), R"([1,0.5,false,null,"x"])");
    const RuntimeJSON bad(RuntimeJSON::Array{std::nan("")});
    EXPECT_EQ(bad.encodedString(), "");
    EXPECT_THROW((void)bad.encoded(), JSONWriteError);
    std::string out = "keep";
    EXPECT_THROW(bad.encode(out), JSONWriteError);
    EXPECT_EQ(out, "keep");
}

// Objects compare by members, not by the order they were written in; NaN equals nothing.
TEST(RuntimeJSONTest, Equality) {
    EXPECT_EQ(RuntimeJSON::parse(R"({"a":1,"b":[true]})"), RuntimeJSON::parse(R"({"b":[true],"a":1.0})"));
    EXPECT_NE(RuntimeJSON::parse(R"({"a":1})"), RuntimeJSON::parse(R"({"a":"1"})"));
    EXPECT_NE(RuntimeJSON::parse("[1,2]"), RuntimeJSON::parse("[2,1]"));
    EXPECT_NE(RuntimeJSON(std::nan("")), RuntimeJSON(std::nan("")));
    EXPECT_EQ(RuntimeJSON(nullptr), RuntimeJSON::parse("null"));
}

}  // namespace
}  // namespace kelo
