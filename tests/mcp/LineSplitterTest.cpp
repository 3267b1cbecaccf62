// LineSplitter: separators, the last line, and over-long lines with bounded memory.
#include "mcp/LineSplitter.hpp"

#include <gtest/gtest.h>

namespace kelo::mcp {
namespace {

std::string split(const std::vector<std::string>& chunks, std::size_t limit) {
    LineSplitter splitter(limit);
    std::string transcript;
    auto onLine = [&](std::string_view line, bool overlong) {
        transcript += overlong ? std::string("<overlong>") : "[" + std::string(line) + "]";
    };
    for (const auto& chunk : chunks) splitter.feed(chunk.data(), chunk.size(), onLine);
    splitter.finish(onLine);
    return transcript;
}

// Lines end at LF or CR LF, however the input is cut into reads.
TEST(LineSplitterTest, Separators) {
    struct Case {
        std::vector<std::string> chunks;
        const char* transcript;
    };
    const Case cases[] = {
        {{"a\nb\r\nc"}, "[a][b][c]"},
        {{"a", "b\r", "\nc\n"}, "[ab][c]"},
        {{"\n\n"}, "[][]"},
        {{"a\rb\n"}, "[a\rb]"},
        {{""}, ""},
        {{"x\r"}, "[x]"},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.chunks, 100), c.transcript);
}

// A line over the limit is reported once and dropped; one of white space only is ignored.
TEST(LineSplitterTest, OverlongLines) {
    EXPECT_EQ(split({"12345\n123456\n1234567\nok"}, 5), "[12345][123456]<overlong>[ok]");
    EXPECT_EQ(split({"12345\r\n"}, 5), "[12345]");
    EXPECT_EQ(split({"123", "456", "789", "\n"}, 5), "<overlong>");
    EXPECT_EQ(split({"         \n"}, 5), "");
    EXPECT_EQ(split({"      \xE3\x80", "\x80  \n"}, 5), "");
    EXPECT_EQ(split({"         x\n"}, 5), "<overlong>");
    EXPECT_EQ(split({"1234567"}, 5), "<overlong>");
}

}  // namespace
}  // namespace kelo::mcp
