// ToolServer in process: tool-result wrapping.
#include "mcp/ToolServer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelo::mcp {
namespace {

// A tool's value is flagged as an error exactly when it is an object with an "error" member.
TEST(ToolServerTest, ToolResultWrapping) {
    struct Case {
        const char* value;
        bool isError;
    };
    const Case cases[] = {
        {R"({"error":"x"})", true},
        {R"({"error":null,"results":[]})", true},
        {R"({"behavior":"deny","message":"No"})", false},
        {R"([{"error":1}])", false},
        {R"("error")", false},
        {"42", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        const JSONValue value = JSONValue::parse(c.value);
        const JSONValue result = ToolServer::toolResult(value);
        EXPECT_EQ(result.member("isError")->boolean(), c.isError) << c.value;
        EXPECT_EQ(*result.member("content")->array()->at(0).member("text")->string(), value.encoded());
    }
    const JSONValue bad = ToolServer::toolResult(JSONArray{std::numeric_limits<double>::infinity()});
    EXPECT_EQ(bad.member("isError")->boolean(), true);
}

// A reply that cannot be written produces no line at all.
TEST(ToolServerTest, UnwritableReplyIsDropped) {
    EXPECT_FALSE(ToolServer::line(ToolServer::result(1, std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(ToolServer::line(ToolServer::result(1, JSONObject{})), R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
}

}  // namespace
}  // namespace kelo::mcp
