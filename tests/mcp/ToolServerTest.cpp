// ToolServer in process: tool-result wrapping, the reply writers, and how a call runs.
#include "mcp/ToolServer.hpp"

#include "mcp/ToolCatalogue.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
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

// The reply writers that the loop uses give, byte for byte, the line of the reply object,
// and append after what the buffer already holds.
TEST(ToolServerTest, ReplyWritersMatchReplyObjects) {
    const JSONValue ids[] = {
        1, "abc", nullptr, true, -0.0, 0.1, 1e300, 9007199254740993.0, JSONValue::parse(R"([1,{"b":"\/","a":null}])"),
    };
    const JSONValue values[] = {
        JSONObject{},
        JSONValue::parse(R"({"error":"x","z":[1,2.5,"q\"uote\\ \/ \u0001 caf\u00e9"]})"),
        JSONValue::parse(R"({"behavior":"deny","message":"No"})"),
        JSONArray{JSONObject{{"error", 1}}},
        std::string(70000, '"'),
        std::string("line\nbreak\ttab\x7f"),
        JSONArray{std::numeric_limits<double>::infinity()},
    };
    const std::string prefix = "earlier reply\n";
    std::string scratch;
    for (const JSONValue& id : ids) {
        std::string out = prefix;
        ToolServer::appendError(out, id, -32601, "Method not found.");
        EXPECT_EQ(out, prefix + *ToolServer::line(ToolServer::error(id, -32601, "Method not found."))) << id.encoded();
        for (const JSONValue& value : values) {
            out = prefix;
            ToolServer::appendToolResult(out, id, value, scratch);
            EXPECT_EQ(out, prefix + *ToolServer::line(ToolServer::result(id, ToolServer::toolResult(value))))
                << id.encoded();
        }
        out = prefix;
        ToolServer::appendToolFailure(out, id, "Kelo is not connected. \"Sign in\" / retry.");
        EXPECT_EQ(out, prefix + *ToolServer::line(ToolServer::result(
                                    id, ToolServer::toolFailure("Kelo is not connected. \"Sign in\" / retry."))));
    }
    // An id that cannot be written leaves the buffer as it was.
    std::string out = prefix;
    ToolServer::appendError(out, std::numeric_limits<double>::quiet_NaN(), -32700, "Invalid JSON-RPC request.");
    ToolServer::appendToolResult(out, std::numeric_limits<double>::quiet_NaN(), JSONObject{}, scratch);
    EXPECT_EQ(out, prefix);
}

// The catalogues are written straight as text in the member order that a JSONValue writes,
// so the reply to tools/list is the same bytes however it is produced.
TEST(ToolServerTest, CatalogueTextIsInWriterOrder) {
    for (const bool slack : {false, true}) {
        std::string text;
        ToolCatalogue::write(text, slack);
        const JSONValue value = slack ? ToolCatalogue::slackTools() : ToolCatalogue::tools();
        EXPECT_EQ(text, value.encoded());
        EXPECT_EQ(value.array()->size(), slack ? 1u : 10u);
    }
}

// A tool call returns once the call itself is done, even while other work is pending on the
// io_context (as a host-name lookup abandoned at its request's timeout goes on in the
// background); the next line is not held up behind that work.
TEST(ToolServerTest, CallReturnsBeforeBackgroundWork) {
    ToolServer server(Environment{});
    boost::asio::steady_timer background(server.executor(), std::chrono::seconds(3));
    bool backgroundDone = false;
    background.async_wait([&](boost::system::error_code) { backgroundDone = true; });

    const auto initialize = server.handleLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    ASSERT_TRUE(initialize);
    const auto reply =
        server.handleLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kelo_people"}})");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("Kelo is not connected."), std::string::npos);
    EXPECT_FALSE(backgroundDone);

    // Work left behind runs during later calls, not never: here the wait is cut short.
    background.cancel();
    server.handleLine(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"kelo_tasks"}})");
    EXPECT_TRUE(backgroundDone);
}

// Replies go into the caller's buffer in order; the hook before a tool call sees the
// replies of the lines before it, so they can go out while the call waits.
TEST(ToolServerTest, RepliesBufferUntilToolCall) {
    ToolServer server(Environment{});
    std::string out;
    std::vector<std::string> flushed;
    const std::function<void()> flush = [&] {
        flushed.push_back(out);
        out.clear();
    };
    const char* lines[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"kelo_people"}})",
        R"({"jsonrpc":"2.0","id":4,"method":"ping"})",
    };
    for (const char* line : lines) server.handleLine(line, out, flush);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(std::count(flushed[0].begin(), flushed[0].end(), '\n'), 2);
    EXPECT_EQ(flushed[0].rfind(R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n"), flushed[0].size() - 37);
    EXPECT_EQ(out.find(R"({"id":3,)"), 0u);
    EXPECT_NE(out.find("\n" R"({"id":4,"jsonrpc":"2.0","result":{}})" "\n"), std::string::npos);
}

}  // namespace
}  // namespace kelo::mcp
