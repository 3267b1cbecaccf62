// The loopback request parser on its own, without sockets.
#include "kelo/runtime/LoopbackRequestParser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelo {
namespace {

constexpr std::string_view token = "TOKEN";

std::string request(std::string_view extraHeaders) {
    return "POST /approve HTTP/1.1\r\nAuthorization: Bearer TOKEN\r\nContent-Length: 2\r\n" + std::string(extraHeaders) +
           "\r\n{}";
}

// Header names are matched after lower-casing, non-ASCII letters included, so a name sent
// twice in different letter case is refused as repeated.
TEST(LoopbackRequestParserTest, RepeatedNamesInAnyLetterCase) {
    const struct {
        const char* headers;
        ParsedRequest::Kind kind;
        int status;
    } cases[] = {
        {"X-Note: 1\r\n", ParsedRequest::Kind::complete, 200},
        {"X-Note: 1\r\nx-NOTE: 2\r\n", ParsedRequest::Kind::rejected, 400},
        {"X-\xC3\x84: 1\r\n", ParsedRequest::Kind::complete, 200},                            // X-Ä
        {"X-\xC3\x84: 1\r\nx-\xC3\xA4: 2\r\n", ParsedRequest::Kind::rejected, 400},           // X-Ä, x-ä
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3: 1\r\n\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82: 2\r\n",  // ΟΔΟΣ, οδος
         ParsedRequest::Kind::rejected, 400},
    };
    for (const auto& c : cases) {
        const ParsedRequest parsed = LoopbackRequestParser::parse(request(c.headers), token, "/approve");
        EXPECT_EQ(parsed.kind, c.kind) << c.headers;
        EXPECT_EQ(parsed.status, c.status) << c.headers;
    }
}

}  // namespace
}  // namespace kelo
