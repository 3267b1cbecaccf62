// The Slack context bridge over its real loopback endpoint, searched by the slack_search
// tool's client code and by kelo-mcp in private Slack mode, down to the fake Slack.
#include "slack/SlackTestSupport.hpp"

#include "kelo/auth/NativeAuthError.hpp"
#include "kelo/json/JSONValue.hpp"
#include "kelo/slack/SlackContextBridge.hpp"
#include "kelo/slack/SlackContextTool.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::FakeSlack;
using test::slackFailure;

const std::string notConnectedText = "Connect your Slack account to search the conversations you can access.";
const std::string exhaustedText =
    "Slack could not complete this request (search_budget_exhausted). Check the app\u2019s read-only scopes and "
    "workspace approval.";
const std::string invalidText =
    "Slack could not complete this request (invalid_search). Check the app\u2019s read-only scopes and workspace "
    "approval.";

class SlackContextBridgeTest : public ::testing::Test {
protected:
    explicit SlackContextBridgeTest(int threads = 1) : harness(threads) {}

    ~SlackContextBridgeTest() override {
        if (bridge) harness.onMain([this] { bridge->stop(); });
    }

    /// Makes the bridge (on the main actor) over the connected service and starts it.
    Environment start(SlackContextBridgeSettings settings = {}) {
        make(settings);
        return harness.await(bridge->start());
    }

    void make(SlackContextBridgeSettings settings = {}) {
        bridge = harness.onMain([&] {
            return SlackContextBridge::make(harness.main, harness.service, [this] { ++searches; }, settings);
        });
    }

    /// One search through the slack_search tool's own client code.
    JSONValue toolSearch(const Environment& environment, JSONObject arguments) {
        return boost::asio::co_spawn(harness.io, SlackContextTool::search(std::move(arguments), environment),
                                     boost::asio::use_future)
            .get();
    }

    /// One request with `body` as it is, with the endpoint's token; the reply's JSON.
    JSONValue post(const Environment& environment, std::string body) {
        auto http = platform::HTTPSession::make(harness.io.get_executor());
        platform::HTTPRequest request;
        request.method = "POST";
        request.url = environment.at("KELO_SLACK_URL");
        request.headers = {{"Authorization", "Bearer " + environment.at("KELO_SLACK_TOKEN")},
                           {"Content-Type", "application/json"}};
        request.body = std::move(body);
        const auto response =
            boost::asio::co_spawn(harness.io, http->send(std::move(request)), boost::asio::use_future).get();
        http->invalidate();
        EXPECT_EQ(response.status, 200);
        return JSONValue::parse(response.body);
    }

    static std::string errorText(const JSONValue& reply) {
        const JSONValue* error = reply.member("error");
        return error && error->string() ? *error->string() : "no error: " + reply.encoded();
    }

    bool hasSearched() {
        return harness.onMain([this] { return bridge->hasSearched(); });
    }

    test::SlackHarness harness;
    std::shared_ptr<SlackContextBridge> bridge;
    std::atomic<int> searches{0};
};

// start() needs every scope, an active bridge and no endpoint yet; it gives exactly the three
// variables, and stop() ends the endpoint.
TEST_F(SlackContextBridgeTest, StartAndStop) {
    make();
    EXPECT_EQ(slackFailure([&] { harness.await(bridge->start()); }), "reconnectRequired");  // not connected
    harness.connect();
    const Environment environment = start();
    ASSERT_EQ(environment.size(), 3u);
    EXPECT_EQ(environment.at("KELO_SLACK_MODE"), "1");
    const std::string& url = environment.at("KELO_SLACK_URL");
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_TRUE(url.ends_with("/slack/search")) << url;
    EXPECT_EQ(environment.at("KELO_SLACK_TOKEN").size(), 72u);
    EXPECT_EQ(slackFailure([&] { harness.await(bridge->start()); }), "reconnectRequired");  // a second start

    EXPECT_TRUE(toolSearch(environment, {{"query", "x"}}).member("results"));
    harness.onMain([&] {
        bridge->stop();
        bridge->stop();
    });
    EXPECT_EQ(slackFailure([&] { harness.await(bridge->start()); }), "reconnectRequired");  // after stop
    EXPECT_THROW(toolSearch(environment, {{"query", "x"}}), boost::system::system_error);

    // A service that lacks a scope cannot lend its search.
    harness.store->put("slack-user-connection",
                       R"({"accessToken":"t","clientID":"c","connection":{"teamName":"A","teamID":"T","userID":"U",)"
                       R"("expiresAt":9e9},"scopes":["search:read.public"]})");
    const auto partial = harness.makeService();
    const auto other = harness.onMain([&] { return SlackContextBridge::make(harness.main, partial, nullptr); });
    EXPECT_EQ(slackFailure([&] { harness.await(other->start()); }), "reconnectRequired");
}

// The reply carries the shaped results, "url" only for a kept link, the next cursor or null,
// and the fixed instructions; the request body decides query and cursor.
TEST_F(SlackContextBridgeTest, Replies) {
    harness.connect();
    const Environment environment = start();
    EXPECT_FALSE(hasSearched());
    harness.slack.setSearchAnswer(
        R"({"ok":true,"results":{"messages":[{"text":"hello","channel":{"name":"general"},)"
        R"("permalink":"https://acme.slack.com/archives/C1/p1"},{"text":"bye"}]},)"
        R"("response_metadata":{"next_cursor":"n2"}})");
    const JSONValue reply = toolSearch(environment, {{"query", " hello "}, {"cursor", "c1"}});
    const JSONValue expected = JSONObject{
        {"results", JSONArray{JSONObject{{"title", "general"},
                                         {"text", "hello"},
                                         {"url", "https://acme.slack.com/archives/C1/p1"}},
                              JSONObject{{"title", "Slack"}, {"text", "bye"}}}},
        {"next_cursor", "n2"},
        {"instructions", std::string(SlackContextBridge::instructions)}};
    EXPECT_EQ(reply, expected);
    EXPECT_TRUE(hasSearched());
    const auto calls = harness.slack.calls("assistant.search.context");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(*JSONValue::parse(calls[0].body).member("query"), JSONValue(" hello "));
    EXPECT_EQ(*JSONValue::parse(calls[0].body).member("cursor"), JSONValue("c1"));

    harness.slack.setSearchAnswer(R"({"ok":true})");
    const JSONValue noCursor = post(environment, R"({"query":"x","cursor":5})");
    EXPECT_EQ(*noCursor.member("next_cursor"), JSONValue(nullptr));
    EXPECT_EQ(*noCursor.member("results"), JSONValue(JSONArray{}));
    EXPECT_FALSE(JSONValue::parse(harness.slack.calls("assistant.search.context").at(1).body).member("cursor"));
    EXPECT_EQ(searches, 2);

    // Refused bodies consume nothing.
    for (const char* body : {R"({"query":"x","limit":5})", R"({"query":"  \n"})", R"({"query":5})", R"({})",
                             R"(["x"])"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(errorText(post(environment, body)), invalidText);
    }
    const std::string unreadable = errorText(post(environment, "{\"query\":"));
    EXPECT_FALSE(unreadable.empty());
    EXPECT_NE(unreadable, invalidText);
    EXPECT_EQ(searches, 2);
    EXPECT_EQ(harness.slack.calls("assistant.search.context").size(), 2u);

    // Slack's failure becomes the error reply.
    harness.slack.enqueue("assistant.search.context", FakeSlack::error("missing_scope"));
    EXPECT_EQ(errorText(toolSearch(environment, {{"query", "x"}})),
              "Slack could not complete this request (missing_scope). Check the app\u2019s read-only scopes and "
              "workspace approval.");
}

// Twenty searches are answered, whether Slack then succeeds or not; every later one gets the
// exhausted budget; refused requests never count.
TEST_F(SlackContextBridgeTest, Budget) {
    harness.connect();
    const Environment environment = start();
    harness.slack.enqueue("assistant.search.context", FakeSlack::error("internal_error"));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(errorText(post(environment, R"({"query":"x","extra":1})")), invalidText);
        const JSONValue reply = toolSearch(environment, {{"query", "q" + std::to_string(i)}});
        EXPECT_EQ(reply.member("results") != nullptr, i != 0) << reply.encoded();
    }
    EXPECT_EQ(errorText(toolSearch(environment, {{"query", "x"}})), exhaustedText);
    EXPECT_EQ(errorText(post(environment, R"({"query":"x","extra":1})")), exhaustedText);
    EXPECT_EQ(searches, 20);
    EXPECT_EQ(harness.slack.calls("assistant.search.context").size(), 20u);
}

// The lifetime counts from construction, not from the start.
TEST_F(SlackContextBridgeTest, Expiry) {
    harness.connect();
    SlackContextBridgeSettings settings;
    settings.lifetime = 300ms;
    make(settings);
    std::this_thread::sleep_for(350ms);
    const Environment environment = harness.await(bridge->start());
    EXPECT_EQ(errorText(toolSearch(environment, {{"query", "x"}})), notConnectedText);
    EXPECT_FALSE(hasSearched());
    EXPECT_TRUE(harness.slack.calls("assistant.search.context").empty());
}

// The lifetime is real time: a sleep of the machine, during which the monotonic clock stands
// still, counts towards it.
TEST_F(SlackContextBridgeTest, SleepCountsTowardsTheLifetime) {
    harness.connect();
    const auto slept = std::make_shared<std::atomic<std::int64_t>>(0);  // seconds the machine has slept
    SlackContextBridgeSettings settings;
    settings.now = [slept] { return BootClock::now() + std::chrono::seconds(slept->load()); };
    const Environment environment = start(settings);
    EXPECT_TRUE(toolSearch(environment, {{"query", "x"}}).member("results"));
    *slept = 590;
    EXPECT_TRUE(toolSearch(environment, {{"query", "x"}}).member("results"));
    *slept = 600;
    EXPECT_EQ(errorText(toolSearch(environment, {{"query", "x"}})), notConnectedText);
    EXPECT_EQ(harness.slack.calls("assistant.search.context").size(), 2u);
}

// Whatever Slack answers, the reply reaches the agent through the tool's 512 KiB limit: long
// characters are cut by bytes, and when escapes or long links still make the reply too long,
// results go from the end (the cursor too, should nothing else make it fit).
TEST_F(SlackContextBridgeTest, RepliesFitTheToolsLimit) {
    harness.connect();
    const Environment environment = start();
    std::string family;  // one character, 25 bytes
    for (int i = 0; i < 4; ++i) family += (i ? "\u200D" : "") + std::string("\U0001F468");
    std::string families;
    for (int i = 0; i < 2000; ++i) families += family;
    const auto answer = [](const std::function<JSONValue(int)>& hit, const std::string& cursor) {
        JSONArray messages;
        for (int i = 0; i < 20; ++i) messages.push_back(hit(i));
        return JSONValue(JSONObject{{"ok", true},
                                    {"results", JSONObject{{"messages", std::move(messages)}}},
                                    {"response_metadata", JSONObject{{"next_cursor", cursor}}}})
            .encoded();
    };
    const auto heavy = [&](int i) -> JSONValue {
        JSONArray context(4, JSONObject{{"text", families}});
        return JSONObject{{"text", families},
                          {"channel_name", std::to_string(i) + families},
                          {"context_messages", JSONObject{{"before", std::move(context)}}}};
    };
    // Control characters take six bytes each in JSON, and a "/" with combining accents is one
    // character of any length: every cut at its limits, and still some 32 KB of JSON a result.
    const auto escapes = [](std::size_t characters, std::size_t bytes) {
        std::string text(characters - 1, '\x01');
        text += '/';
        while (text.size() + 2 <= bytes) text += "\u0301";
        return text;
    };
    const auto escaped = [&](int i) -> JSONValue {
        JSONArray context(4, JSONObject{{"text", escapes(400, 1600)}});
        return JSONObject{{"text", escapes(2000, 8000)},
                          {"channel_name", std::to_string(i)},
                          {"context_messages", JSONObject{{"before", std::move(context)}}}};
    };
    const auto linked = [](int i) -> JSONValue {
        return JSONObject{{"text", "t"},
                          {"channel_name", std::to_string(i)},
                          {"permalink", "https://acme.slack.com/archives/" + std::string(40000, 'p')}};
    };
    struct Case {
        const char* name;
        std::string answer;
        bool all;  // whether all 20 results fit
        bool cursor;
    };
    const std::vector<Case> cases = {
        {"20 results of long characters", answer(heavy, "n2"), true, true},
        {"20 results of escapes", answer(escaped, "n2"), false, true},
        {"20 long links", answer(linked, "n2"), false, true},
        {"a cursor longer than the limit", answer(linked, std::string(600000, 'c')), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness.slack.setSearchAnswer(c.answer);
        JSONValue reply;
        try {
            reply = toolSearch(environment, {{"query", "x"}});
        } catch (const SlackError& error) {
            ADD_FAILURE() << error.what();
            continue;
        }
        ASSERT_TRUE(reply.member("results")) << errorText(reply);
        EXPECT_LE(reply.encodedSize(), SlackContextTool::maxAnswerBytes);
        const JSONArray& results = *reply.member("results")->array();
        EXPECT_EQ(results.size() == 20, c.all) << results.size();
        EXPECT_GT(results.size(), 0u);
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_TRUE(results[i].member("title")->string()->starts_with(std::to_string(i)));
        }
        EXPECT_EQ(reply.member("next_cursor")->string() != nullptr, c.cursor);
    }
}

// A connection begun elsewhere, even one that fails, and a disconnect end the session.
TEST_F(SlackContextBridgeTest, ConnectionChanges) {
    harness.connect();
    Environment environment = start();
    EXPECT_TRUE(toolSearch(environment, {{"query", "x"}}).member("results"));
    harness.slack.denyNextAuthorization();
    EXPECT_THROW(harness.connect("client-2"), NativeAuthError);
    EXPECT_EQ(errorText(toolSearch(environment, {{"query", "x"}})), notConnectedText);
    // Blank client IDs change nothing.
    harness.onMain([this] { bridge->stop(); });
    environment = start();
    EXPECT_THROW(harness.connect("  "), SlackError);
    EXPECT_TRUE(toolSearch(environment, {{"query", "x"}}).member("results"));
    harness.onMain([this] { harness.service->disconnect(); });
    EXPECT_EQ(errorText(toolSearch(environment, {{"query", "x"}})), notConnectedText);
}

// A disconnect while a search waits for Slack discards the page; a stop meanwhile closes the
// connection (the endpoint drops replies once stopped).
TEST_F(SlackContextBridgeTest, ChangesDuringSearch) {
    harness.connect();
    Environment environment = start();
    FakeResponse late = FakeResponse::json(R"({"ok":true,"results":{"messages":[{"text":"m"}]}})");
    late.delay = 300ms;
    const auto searchWhile = [&](const std::function<void()>& change) {
        harness.slack.enqueue("assistant.search.context", late);
        const std::size_t sent = harness.slack.server().requests().size();
        auto waiting = boost::asio::co_spawn(harness.io, SlackContextTool::search({{"query", "x"}}, environment),
                                             boost::asio::use_future);
        EXPECT_TRUE(harness.slack.server().waitForRequests(sent + 1));
        harness.onMain(change);
        return waiting.get();
    };
    EXPECT_EQ(errorText(searchWhile([] {})), "no error: {\"instructions\":\"" + std::string(SlackContextBridge::instructions) +
                                                   "\",\"next_cursor\":null,\"results\":[{\"text\":\"m\",\"title\":\"Slack\"}]}");
    EXPECT_EQ(errorText(searchWhile([this] { harness.service->disconnect(); })), notConnectedText);
    // The session of that epoch is over for good; a new connection gets a new bridge.
    harness.onMain([this] { bridge->stop(); });
    harness.connect();
    environment = start();
    EXPECT_THROW(searchWhile([this] { bridge->stop(); }), boost::system::system_error);
}

// Requests reaching the endpoint of a bridge that is gone get "Slack session ended".
TEST_F(SlackContextBridgeTest, BridgeGone) {
    harness.connect();
    const Environment environment = start();
    // Keep the endpoint: releasing the bridge alone does not stop it.
    bridge.reset();
    EXPECT_EQ(errorText(toolSearch(environment, {{"query", "x"}})), "Slack session ended");
}

/// kelo-mcp's replies to tools/call lines: (text, isError).
class PrivateToolServer {
public:
    explicit PrivateToolServer(const Environment& environment)
        : process_(test::EnvironmentMap(environment.begin(), environment.end())) {
        process_.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})" "\n");
        EXPECT_TRUE(process_.readLine());
    }
    ~PrivateToolServer() {
        process_.closeInput();
        EXPECT_EQ(process_.wait(), 0);
    }

    std::pair<std::string, bool> search(const JSONObject& arguments) {
        const JSONValue call = JSONObject{{"jsonrpc", "2.0"},
                                          {"id", ++id_},
                                          {"method", "tools/call"},
                                          {"params", JSONObject{{"name", "slack_search"}, {"arguments", arguments}}}};
        process_.write(call.encoded() + "\n");
        const auto line = process_.readLine();
        if (!line) return {"no reply", true};
        const JSONValue reply = JSONValue::parse(*line);
        const JSONValue* result = reply.member("result");
        if (!result) return {"not a result: " + *line, true};
        return {*result->member("content")->array()->at(0).member("text")->string(),
                *result->member("isError")->boolean()};
    }

private:
    test::KeloMCPProcess process_;
    int id_ = 0;
};

// kelo-mcp in private Slack mode, started with the environment that start() returns, searches
// through the bridge down to the fake Slack, until the budget of 20 is used.
TEST_F(SlackContextBridgeTest, ToolServerEndToEnd) {
    harness.connect();
    harness.slack.setSearchAnswer(
        R"({"ok":true,"results":{"messages":[{"text":"launch on Friday","channel_name":"eng",)"
        R"("permalink":"https://acme.slack.com/archives/C9/p9"}]}})");
    PrivateToolServer server(start());
    for (int i = 0; i < 20; ++i) {
        const auto [text, isError] = server.search({{"query", "launch"}});
        ASSERT_FALSE(isError) << text;
        const JSONValue reply = JSONValue::parse(text);
        EXPECT_EQ(*reply.member("results"),
                  JSONValue(JSONArray{JSONObject{{"title", "eng"},
                                                 {"text", "launch on Friday"},
                                                 {"url", "https://acme.slack.com/archives/C9/p9"}}}));
    }
    const auto [text, isError] = server.search({{"query", "launch"}});
    EXPECT_TRUE(isError);
    EXPECT_EQ(JSONValue::parse(text), JSONValue(JSONObject{{"error", exhaustedText}}));
    const auto calls = harness.slack.calls("assistant.search.context");
    ASSERT_EQ(calls.size(), 20u);
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer " + harness.slack.currentAccessToken());
}

// Through kelo-mcp: the session ends when its (shrunken) lifetime has passed, and when a
// connection is begun elsewhere.
TEST_F(SlackContextBridgeTest, ToolServerSessionEnds) {
    harness.connect();
    SlackContextBridgeSettings settings;
    settings.lifetime = 1500ms;
    {
        PrivateToolServer server(start(settings));
        EXPECT_FALSE(server.search({{"query", "x"}}).second);
        std::this_thread::sleep_for(1600ms);
        const auto [text, isError] = server.search({{"query", "x"}});
        EXPECT_TRUE(isError);
        EXPECT_EQ(JSONValue::parse(text), JSONValue(JSONObject{{"error", notConnectedText}}));
    }
    harness.onMain([this] { bridge->stop(); });

    PrivateToolServer server(start());
    EXPECT_FALSE(server.search({{"query", "x"}}).second);
    harness.sheet->hold();
    auto connecting = harness.begin(harness.service->connect("client-1"));
    ASSERT_TRUE(test::eventually([&] { return harness.sheet->started() == 2; }));
    const auto [text, isError] = server.search({{"query", "x"}});
    EXPECT_TRUE(isError);
    EXPECT_EQ(JSONValue::parse(text), JSONValue(JSONObject{{"error", notConnectedText}}));
    harness.sheet->release();
    connecting.get();
    // The new connection does not revive this session.
    EXPECT_TRUE(server.search({{"query", "x"}}).second);
}

class SlackContextBridgeThreaded : public SlackContextBridgeTest {
protected:
    SlackContextBridgeThreaded() : SlackContextBridgeTest(4) {}
};

// Thirty searches at once on a four-thread io_context: exactly twenty are served.
TEST_F(SlackContextBridgeThreaded, BudgetUnderConcurrency) {
    harness.connect();
    const Environment environment = start();
    std::vector<std::future<JSONValue>> replies;
    for (int i = 0; i < 30; ++i) {
        replies.push_back(boost::asio::co_spawn(
            harness.io, SlackContextTool::search({{"query", "q" + std::to_string(i)}}, environment),
            boost::asio::use_future));
    }
    int served = 0;
    int exhausted = 0;
    for (auto& reply : replies) {
        const JSONValue value = reply.get();
        if (value.member("results")) ++served;
        if (value.member("error") && errorText(value) == exhaustedText) ++exhausted;
    }
    EXPECT_EQ(served, 20);
    EXPECT_EQ(exhausted, 10);
    EXPECT_EQ(searches, 20);
    EXPECT_EQ(harness.slack.calls("assistant.search.context").size(), 20u);
    // A stop racing with searches in flight; their transport failures are caught on the io
    // threads (see SlackServiceThreaded.SharedRefresh for why).
    std::vector<std::future<bool>> more;
    for (int i = 0; i < 4; ++i) {
        more.push_back(boost::asio::co_spawn(
            harness.io,
            [environment]() -> boost::asio::awaitable<bool> {
                try {
                    auto searched = SlackContextTool::search({{"query", "x"}}, environment);
                    co_await std::move(searched);
                    co_return true;
                } catch (const boost::system::system_error&) {
                    co_return false;  // the endpoint closed under it
                }
            },
            boost::asio::use_future));
    }
    harness.onMain([this] { bridge->stop(); });
    for (auto& reply : more) (void)reply.get();
}

}  // namespace
}  // namespace kelo
