// The record coding mechanism: node reading, exact numbers, presence kinds, error paths and
// the record-to-value conversion.
#include "kelo/json/RecordCoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kelo {
namespace {

/// One field of each presence kind, for the mechanism alone.
struct Sample {
    std::string text;
    std::optional<std::int64_t> count;
    std::string label = "default";
    double ratio = 0.5;
    std::vector<bool> flags;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("text", &Sample::text), json::optionalField("count", &Sample::count),
                          json::defaultedField("label", &Sample::label), json::lenientField("ratio", &Sample::ratio),
                          json::requiredField("flags", &Sample::flags)};
    }
};

// Exact readings of number text into a 64-bit integer.
TEST(RecordCodingTest, ReadInteger) {
    struct Case {
        const char* text;
        json::IntegerReading reading;
        std::int64_t value;
    };
    using enum json::IntegerReading;
    for (const Case& c : {
             Case{"0", integer, 0},
             Case{"-0", integer, 0},
             Case{"0.000e5", integer, 0},
             Case{"42", integer, 42},
             Case{"42.0", integer, 42},
             Case{"4.2e1", integer, 42},
             Case{"4200e-2", integer, 42},
             Case{"0.042E+3", integer, 42},
             Case{"-17", integer, -17},
             Case{"9007199254740993", integer, 9007199254740993},
             Case{"9223372036854775807", integer, std::numeric_limits<std::int64_t>::max()},
             Case{"-9223372036854775808", integer, std::numeric_limits<std::int64_t>::min()},
             Case{"922337203685477580.7e1", integer, std::numeric_limits<std::int64_t>::max()},
             Case{"10000000000000000000e-1", integer, 1000000000000000000},
             Case{"4.5", fraction, 0},
             Case{"0.1", fraction, 0},
             Case{"42.000000000000000000001", fraction, 0},
             Case{"1e-400", fraction, 0},
             Case{"9223372036854775808", outOfRange, 0},
             Case{"-9223372036854775809", outOfRange, 0},
             Case{"1e19", outOfRange, 0},
             Case{"1e400", outOfRange, 0},
             Case{"123456789012345678901234567890", outOfRange, 0},
         }) {
        SCOPED_TRACE(c.text);
        std::int64_t value = -1;
        EXPECT_EQ(json::readInteger(c.text, value), c.reading);
        if (c.reading == integer) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// Floats are rounded once from the digits; a tiny magnitude rounds to zero, a huge one fails.
TEST(RecordCodingTest, ReadFloat) {
    EXPECT_EQ(json::readFloat("0.1"), 0.1);
    EXPECT_EQ(json::readFloat("1.3"), 1.3);
    EXPECT_EQ(json::readFloat("-2.5e3"), -2500.0);
    EXPECT_EQ(json::readFloat("9007199254740993"), 9007199254740992.0);
    EXPECT_EQ(json::readFloat("1e-400"), 0.0);
    EXPECT_TRUE(std::signbit(*json::readFloat("-1e-400")));
    EXPECT_EQ(json::readFloat("0.0000000000000000000000000000000000000001e-300"), 0.0);
    EXPECT_EQ(json::readFloat("1e400"), std::nullopt);
    EXPECT_EQ(json::readFloat("-1e400"), std::nullopt);
    EXPECT_EQ(json::readFloat("1000000000000000000000000000000e-1000000"), 0.0);
}

// The node reader is as strict as the JSONValue reader and keeps number text.
TEST(RecordCodingTest, NodeParse) {
    json::Node node = json::Node::parse(R"( {"a":[1.50,-0,"x",true,null],"a":{"b":1e2}} )");
    ASSERT_NE(node.object(), nullptr);
    EXPECT_EQ(node.object()->size(), 2u);
    json::Node* a = node.member("a");  // a later duplicate wins
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->member("b"), nullptr);
    EXPECT_EQ(a->member("b")->number()->text, "1e2");
    EXPECT_EQ(node.member("c"), nullptr);

    json::Node list = json::Node::parse(R"([1.50,-0,"x",true,null])");
    ASSERT_NE(list.array(), nullptr);
    EXPECT_EQ((*list.array())[0].number()->text, "1.50");
    EXPECT_EQ((*list.array())[1].number()->text, "-0");
    EXPECT_EQ(*(*list.array())[2].string(), "x");
    EXPECT_EQ((*list.array())[3].boolean(), true);
    EXPECT_TRUE((*list.array())[4].isNull());

    for (const char* bad : {"", "[1,]", "{\"a\":1,}", "// c\n1", "1 2", "'x'", "{a:1}", "NaN", "[\"\xff\"]"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)json::Node::parse(bad), JSONReadError);
    }
}

// A node made from a JSONValue holds each number's exact value.
TEST(RecordCodingTest, NodeFromJSONValue) {
    const JSONValue value = JSONValue(JSONArray{JSONValue(4611686018427387904.0), JSONValue(4.5), JSONValue(1e300),
                                                JSONValue(-0.0), JSONValue(1e-7)});
    json::Node node(value);
    const auto& elements = *node.array();
    std::int64_t integer = 0;
    EXPECT_EQ(json::readInteger(elements[0].number()->text, integer), json::IntegerReading::integer);
    EXPECT_EQ(integer, 4611686018427387904);
    EXPECT_EQ(json::readInteger(elements[1].number()->text, integer), json::IntegerReading::fraction);
    EXPECT_EQ(json::readInteger(elements[2].number()->text, integer), json::IntegerReading::outOfRange);
    EXPECT_EQ(json::readInteger(elements[3].number()->text, integer), json::IntegerReading::integer);
    EXPECT_EQ(json::readFloat(elements[4].number()->text), 1e-7);
    EXPECT_THROW(json::Node(JSONValue(std::nan(""))), JSONWriteError);
}

// Each presence kind: required fails, optional is absent, defaulted keeps its default,
// lenient keeps its default even for a wrong type.
TEST(RecordCodingTest, PresenceKinds) {
    const auto full = json::decode<Sample>(R"({"text":"t","count":3,"label":"l","ratio":0.25,"flags":[true]})");
    EXPECT_EQ(full.count, 3);
    EXPECT_EQ(full.label, "l");
    EXPECT_EQ(full.ratio, 0.25);
    EXPECT_EQ(full.flags, std::vector<bool>{true});

    const auto sparse = json::decode<Sample>(R"({"text":"t","count":null,"label":null,"ratio":"x","flags":[]})");
    EXPECT_FALSE(sparse.count);
    EXPECT_EQ(sparse.label, "default");
    EXPECT_EQ(sparse.ratio, 0.5);
    EXPECT_EQ(json::decode<Sample>(R"({"text":"t","ratio":1e400,"flags":[]})").ratio, 0.5);

    EXPECT_THROW((void)json::decode<Sample>(R"({"text":"t","label":1,"flags":[]})"), json::RecordReadError);
    EXPECT_THROW((void)json::decode<Sample>(R"({"text":"t","count":"3","flags":[]})"), json::RecordReadError);
    EXPECT_THROW((void)json::decode<Sample>(R"({"flags":[]})"), json::RecordReadError);
}

// Errors name the first failing field by its key, inside the fields and positions that lead
// to it; a value that is not JSON at all fails with the text reader's error.
TEST(RecordCodingTest, ErrorPaths) {
    try {
        (void)json::decode<std::vector<Sample>>(R"([{"text":"a","flags":[]},{"text":"b","flags":[true,1]}])");
        ADD_FAILURE();
    } catch (const json::RecordReadError& error) {
        EXPECT_EQ(error.path(), "[1].flags[1]");
        EXPECT_EQ(error.reason(), "expected a bool, found a number");
        EXPECT_STREQ(error.what(), "\"[1].flags[1]\": expected a bool, found a number");
    }
    try {
        (void)json::decode<Sample>(R"({"text":null,"flags":[]})");
        ADD_FAILURE();
    } catch (const json::RecordReadError& error) {
        EXPECT_EQ(error.path(), "text");
        EXPECT_EQ(error.reason(), "null");
    }
    try {
        (void)json::decode<Sample>("{\"text\":\"t\"");
        ADD_FAILURE();
    } catch (const json::RecordReadError&) {
        ADD_FAILURE() << "a syntax error is the text reader's";
    } catch (const JSONReadError&) {
    }
}

// The conversion to a JSONValue gives what writing the text and reading it back gives.
TEST(RecordCodingTest, ValueMatchesTextRoundTrip) {
    Sample sample{.text = "a/b\n\"c\" \xC3\xA9", .count = 9007199254740993, .label = "", .ratio = 0.1, .flags = {}};
    const JSONValue direct = json::json(sample);
    EXPECT_EQ(direct, JSONValue::parse(json::encode(sample)));
    EXPECT_EQ(json::encode(sample),
              R"({"text":"a\/b\n\"c\" )" "\xC3\xA9" R"(","count":9007199254740993,"label":"","ratio":0.1,"flags":[]})");
    sample.count.reset();
    EXPECT_EQ(json::json(sample).member("count"), nullptr);
}

// Text that is not UTF-8 cannot be read back, so the conversion fails as reading would; a
// non-finite float fails writing and leaves the output as it was.
TEST(RecordCodingTest, ConversionFailures) {
    const Sample broken{.text = "\xff", .flags = {}};
    EXPECT_THROW((void)json::json(broken), JSONReadError);
    EXPECT_THROW((void)JSONValue::parse(json::encode(broken)), JSONReadError);

    Sample infinite{.text = "t", .ratio = std::numeric_limits<double>::infinity()};
    std::string out = "kept";
    EXPECT_THROW(json::encode(infinite, out), JSONWriteError);
    EXPECT_EQ(out, "kept");
    EXPECT_THROW((void)json::json(infinite), JSONWriteError);
}

}  // namespace
}  // namespace kelo
