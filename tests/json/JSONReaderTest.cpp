// JSONReader: many documents through one parser, and the string-size helper of the writer.
#include "kelo/json/JSONReader.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kelo {
namespace {

// One reader through a sequence of documents, good and bad: each read gives what a fresh
// parse gives, and a failure leaves nothing behind for the next read (a key, string or
// number cut off halfway, open containers, a half-built object).
TEST(JSONReaderTest, ReadsLikeAFreshParse) {
    const std::string texts[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
        R"(["ab\u00)",
        R"("cd")",
        R"({"a":[1,2,{"b":)",
        R"([3])",
        R"({"key\"with\\escapes":tru)",
        R"({"z":1,"a":2,"z":3})",
        "12345678901234567890",
        "-1.5e",
        "-0",
        R"("caf\u00e9 \/ \ud83d\ude00")",
        "[" + std::string(600, '[') + std::string(600, ']') + "]",
        R"({"nested":{"deeper":[null,false,0.1]}} )",
        "{} x",
        "null",
    };
    JSONReader reader;
    for (const std::string& text : texts) {
        std::optional<JSONValue> expected;
        try {
            expected = JSONValue::parse(text);
        } catch (const JSONReadError&) {
        }
        if (expected) {
            EXPECT_EQ(reader.read(text), *expected) << text;
            EXPECT_EQ(reader.read(text).encoded(), expected->encoded()) << text;
            EXPECT_EQ(expected->encodedSize(), expected->encoded().size()) << text;
            EXPECT_EQ(expected->encodedSize({/*escapeSolidus=*/false}), expected->encoded({false}).size()) << text;
        } else {
            EXPECT_THROW((void)reader.read(text), JSONReadError) << text;
        }
    }
}

// Of two members with the same name the later one stays, in small objects and large ones,
// and members come out sorted by name.
TEST(JSONReaderTest, LaterDuplicateMemberWins) {
    for (const int count : {3, 16, 17, 40}) {
        std::string text = "{";
        for (int i = count - 1; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        for (int i = 0; i < count; i += 2) text += "\"k" + std::to_string(i) + "\":\"late\",";
        text.back() = '}';
        JSONReader reader;
        const JSONValue value = reader.read(text);
        ASSERT_EQ(value.object()->size(), static_cast<std::size_t>(count)) << text;
        std::string previous;
        for (const auto& [name, member] : *value.object()) {
            EXPECT_LT(previous, name);
            previous = name;
            const int index = std::stoi(name.substr(1));
            if (index % 2 == 0) {
                EXPECT_EQ(member, JSONValue("late")) << name;
            } else {
                EXPECT_EQ(member, JSONValue(index)) << name;
            }
        }
    }
}

// A value whose text cannot be written has no size either.
TEST(JSONReaderTest, EncodedSizeOfUnwritableValue) {
    const JSONValue value = JSONArray{1, JSONObject{{"x", std::numeric_limits<double>::infinity()}}};
    EXPECT_THROW((void)value.encodedSize(), JSONWriteError);
    const JSONValue numbers = JSONArray{0.1, -0.0, 1e15, 1e300, 5e-324, -12, 9007199254740993.0};
    EXPECT_EQ(numbers.encodedSize(), numbers.encoded().size());
}

// The size that lets a writer reserve a string literal's room is exactly what
// appendString writes, with either solidus rule.
TEST(JSONReaderTest, StringLiteralSizeMatchesWriter) {
    const std::string texts[] = {
        "", "plain", R"("quoted" \back\slash)", "a/b//c", std::string("\x00\x01\x1f\x7f", 4), "\b\f\n\r\t",
        "caf\xC3\xA9 \xF0\x9F\x98\x80",
    };
    for (const std::string& text : texts) {
        for (const bool escapeSolidus : {true, false}) {
            const JSONWriteOptions options{escapeSolidus};
            std::string out;
            json::appendString(out, text, options);
            EXPECT_EQ(json::stringLiteralSize(text, options), out.size()) << out;
        }
    }
}

}  // namespace
}  // namespace kelo
