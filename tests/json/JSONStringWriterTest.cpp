// The string writer: escapes found wherever they sit in the text, however it is scanned.
#include "kelo/json/JSONValue.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kelo {
namespace {

/// The escaped form of one byte by the writing rules, written out plainly.
std::string escaped(unsigned char c, bool escapeSolidus) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '/': return escapeSolidus ? "\\/" : "/";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                return buffer;
            }
            return std::string(1, static_cast<char>(c));
    }
}

// Every byte value, at every offset of texts long enough to be scanned word by word, next to
// plain text and next to another escape.
TEST(JSONStringWriterTest, EscapesAtEveryOffset) {
    for (const bool escapeSolidus : {true, false}) {
        const JSONWriteOptions options{escapeSolidus};
        for (int value = 1; value < 256; ++value) {
            const auto c = static_cast<unsigned char>(value);
            for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 23u}) {
                for (std::size_t at = 0; at < length; ++at) {
                    std::string text(length, 'a');
                    text[at] = static_cast<char>(c);
                    if (at + 1 < length) text[at + 1] = '"';
                    std::string expected = "\"";
                    for (char byte : text) expected += escaped(static_cast<unsigned char>(byte), escapeSolidus);
                    expected += "\"";
                    std::string out = "x";
                    json::appendString(out, text, options);
                    ASSERT_EQ(out, "x" + expected) << "byte " << value << " at " << at << " of " << length;
                    ASSERT_EQ(json::stringLiteralSize(text, options), expected.size());
                }
            }
        }
    }
}

}  // namespace
}  // namespace kelo
