// slack_search end to end: kelo-mcp in private Slack mode posting to a scripted bridge.
#include "fakes/FakeRelay.hpp"
#include "kelo/json/JSONValue.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using test::FakeRelay;
using test::FakeResponse;

const std::string initialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize"})" "\n";

class SlackSearchTest : public ::testing::Test {
protected:
    test::EnvironmentMap environment() const {
        return {{"KELO_SLACK_MODE", "1"},
                {"KELO_SLACK_URL", bridge.baseURL() + "/slack/search"},
                {"KELO_SLACK_TOKEN", "bridge-token"}};
    }

    /// The tool result's text and error flag for one slack_search call.
    std::pair<std::string, bool> search(const JSONValue& arguments, const test::EnvironmentMap& env) {
        const JSONValue call = JSONObject{{"jsonrpc", "2.0"},
                                          {"id", 1},
                                          {"method", "tools/call"},
                                          {"params", JSONObject{{"name", "slack_search"}, {"arguments", arguments}}}};
        const auto result = test::runKeloMCP(initialize + call.encoded() + "\n", env);
        const auto lines = test::splitLines(result.output);
        EXPECT_EQ(lines.size(), 2u);
        const JSONValue reply = JSONValue::parse(lines.at(1));
        const JSONValue& toolResult = *reply.member("result");
        return {*toolResult.member("content")->array()->at(0).member("text")->string(),
                *toolResult.member("isError")->boolean()};
    }

    FakeRelay bridge;
};

// The query and cursor go to the bridge as a JSON body with the bearer token, and its answer
// comes back unchanged; an answer object with "error" is flagged.
TEST_F(SlackSearchTest, AnswersPassThrough) {
    const std::string answer = R"({"instructions":"cite","next_cursor":"n2","results":[{"text":"t","title":"a\/b","url":"u"}]})";
    bridge.enqueue("POST", "/slack/search", FakeResponse::json(answer));
    bridge.enqueue("POST", "/slack/search", FakeResponse::json(R"({"error":"Search budget used."})"));
    bridge.enqueue("POST", "/slack/search", FakeResponse::json("{}"));

    const std::string query(4000, 'q');  // exactly the byte limit
    EXPECT_EQ(search(JSONObject{{"query", query}, {"cursor", "c1"}}, environment()), std::make_pair(answer, false));
    EXPECT_EQ(search(JSONObject{{"query", "x"}}, environment()),
              std::make_pair(std::string(R"({"error":"Search budget used."})"), true));
    EXPECT_EQ(search(JSONObject{{"query", "x"}, {"cursor", 5}}, environment()), std::make_pair(std::string("{}"), false));

    const auto requests = bridge.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/slack/search");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer bridge-token");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(requests[0].body.size()));
    EXPECT_FALSE(requests[0].header("Origin"));
    EXPECT_FALSE(requests[0].header("Transfer-Encoding"));
    EXPECT_EQ(JSONValue::parse(requests[0].body), JSONValue(JSONObject{{"query", query}, {"cursor", "c1"}}));
    EXPECT_EQ(JSONValue::parse(requests[2].body), JSONValue(JSONObject{{"query", "x"}, {"cursor", 5}}));
}

// Anything but a 200 answer within the size limit is an unusable private session; an
// answer that is not JSON fails with the reader's error.
TEST_F(SlackSearchTest, UnusableAnswers) {
    const std::string unavailable =
        "Slack could not complete this request (private_session_unavailable). Check the app\u2019s read-only "
        "scopes and workspace approval.";
    struct Case {
        FakeResponse response;
        bool exactText;
    };
    const std::string padded = "{\"a\":\"" + std::string(524288 - 8, 'x') + "\"}";
    ASSERT_EQ(padded.size(), 524288u);
    const Case cases[] = {
        {FakeResponse::json(R"({"error":"x"})", 401), true},
        {FakeResponse::json("{}", 500), true},
        {FakeResponse{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/slack/search"}}}, true},
        {FakeResponse::json(padded + " "), true},  // 524,289 bytes
        {FakeResponse::json(padded + "  "), true},
    };
    for (const auto& c : cases) {
        bridge.enqueue("POST", "/slack/search", c.response);
        EXPECT_EQ(search(JSONObject{{"query", "x"}}, environment()), std::make_pair(unavailable, true));
    }
    bridge.enqueue("POST", "/slack/search", FakeResponse::json(padded));
    EXPECT_EQ(search(JSONObject{{"query", "x"}}, environment()).second, false);

    bridge.enqueue("POST", "/slack/search", FakeResponse::json("not json"));
    const auto [text, isError] = search(JSONObject{{"query", "x"}}, environment());
    EXPECT_TRUE(isError);
    EXPECT_NE(text, unavailable);
}

// A bridge that no longer listens gives the transport's own description.
TEST_F(SlackSearchTest, BridgeGone) {
    auto env = environment();
    env["KELO_SLACK_URL"] = "http://127.0.0.1:1/slack/search";
    const auto [text, isError] = search(JSONObject{{"query", "x"}}, env);
    EXPECT_TRUE(isError);
    // The platform's sentence, without Boost's debugging suffix and its source paths.
    EXPECT_EQ(text, "Connection refused");
}

}  // namespace
}  // namespace kelo
