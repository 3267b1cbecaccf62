// RelayClient against a fake relay on 127.0.0.1: policy, URLs, headers, answers, endpoints.
#include "kelo/relay/RelayClient.hpp"

#include "fakes/FakeRelay.hpp"
#include "fakes/TestCertificateAuthority.hpp"
#include "support/AsyncTestSupport.hpp"
#include "kelo/json/JSONValue.hpp"
#include "kelo/models/AgentAppearance.hpp"
#include "kelo/models/RelayClaim.hpp"
#include "kelo/models/RelayConversation.hpp"
#include "kelo/models/RelayEventBatch.hpp"
#include "kelo/models/RelayHealth.hpp"
#include "kelo/models/RelayIdentity.hpp"
#include "kelo/models/RelayMCPToken.hpp"
#include "kelo/models/RelayMessage.hpp"
#include "kelo/models/RelayPermissions.hpp"
#include "kelo/models/RelaySession.hpp"
#include "kelo/models/RelaySource.hpp"
#include "kelo/models/RelayTask.hpp"
#include "kelo/models/WorkspaceMember.hpp"
#include "kelo/platform/HTTPSession.hpp"
#include "kelo/platform/EphemeralNetworkSession.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo {
namespace {

using boost::asio::awaitable;
using test::errorOf;
using test::FakeRelay;
using test::FakeResponse;
using test::runToEnd;

const std::string memberJSON =
    R"({"id":"m1","name":"Ada Lovelace","email":"ada@example.com","availability":"online","capabilities":["rust"]})";
const std::string workspaceJSON = R"({"id":"w1","name":"Acme"})";
const std::string sessionJSON = R"({"accessToken":"fresh-token","expiresAt":"2027-01-01T00:00:00Z","employee":)" +
                                memberJSON + R"(,"workspace":)" + workspaceJSON + "}";
const std::string conversationJSON = R"({"id":"c1","kind":"direct","name":"","memberIds":["m1"],"createdAt":"t"})";
const std::string messageJSON =
    R"({"id":"x1","conversationId":"c1","senderId":"m1","body":"hi","kind":"text","createdAt":"t"})";

/// Decorates the real session to see what the client handed it (the idle timeout above all).
class RecordingSession : public platform::HTTPSession {
public:
    explicit RecordingSession(std::shared_ptr<platform::HTTPSession> inner) : inner_(std::move(inner)) {}

    awaitable<platform::HTTPResponse> send(platform::HTTPRequest request) override {
        sent.push_back(request);
        co_return co_await inner_->send(std::move(request));
    }
    void invalidate() override { inner_->invalidate(); }
    [[nodiscard]] std::size_t handshakeCount() const override { return inner_->handshakeCount(); }
    std::shared_ptr<platform::WebSocketSession> webSockets() override { return inner_->webSockets(); }

    std::vector<platform::HTTPRequest> sent;

private:
    std::shared_ptr<platform::HTTPSession> inner_;
};

std::set<std::string> keysOf(const std::string& body) {
    std::set<std::string> keys;
    const JSONValue value = JSONValue::parse(body);
    for (const auto& [key, member] : *value.object()) keys.insert(key);
    return keys;
}

class RelayClientTest : public ::testing::Test {
protected:
    std::shared_ptr<RelayClient> makeClient(std::optional<std::string> token = "secret-token",
                                            const std::string& path = "", RelayClientSettings settings = {}) {
        recording = std::make_shared<RecordingSession>(platform::EphemeralNetworkSession::make(io.get_executor()));
        const std::string address = relay.baseURL() + path;
        return RelayClient::make(io.get_executor(), boost::urls::parse_uri(address).value(), std::move(token),
                                 recording, settings);
    }

    boost::asio::io_context io;
    FakeRelay relay;
    std::shared_ptr<RecordingSession> recording;
};

struct PolicyCase {
    const char* url;
    bool allowed;
};

// Only https, or http on a loopback host, without user, password, query or fragment.
TEST(RelayClientPolicyTest, BaseURLPolicy) {
    const std::vector<PolicyCase> cases = {
        {"https://relay.example.com", true},
        {"https://relay.example.com:8443/base/path", true},
        {"https://10.0.0.7/", true},
        {"http://localhost:8080", true},
        {"http://LocalHost/x", true},
        {"http://127.0.0.1:9", true},
        {"http://[::1]:8080/", true},
        {"http://relay.example.com", false},
        {"http://127.0.0.2", false},
        {"http://localhost.example.com", false},
        {"ftp://localhost", false},
        {"ws://127.0.0.1", false},
        {"HTTPS://relay.example.com", false},
        {"https://user@relay.example.com", false},
        {"https://user:pass@relay.example.com", false},
        {"https://@relay.example.com", false},
        {"https://relay.example.com/?", false},
        {"https://relay.example.com/?a=1", false},
        {"https://relay.example.com/#", false},
        {"https://relay.example.com/#top", false},
        {"https:///path", false},
        {"https:relay.example.com", false},
        {"mailto:someone@example.com", false},
    };
    for (const PolicyCase& c : cases) {
        const auto url = boost::urls::parse_uri_reference(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(RelayClient::isAllowedBaseURL(*url), c.allowed) << c.url;
    }
}

// A refused address makes no client at all.
TEST(RelayClientPolicyTest, ConstructorRefusesAddressOutsidePolicy) {
    boost::asio::io_context io;
    const auto url = boost::urls::parse_uri("http://relay.example.com").value();
    const auto error = errorOf<RelayError>([&] { (void)RelayClient::make(io.get_executor(), url, "token"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), RelayError::Case::invalidURL);
    const auto accepted = boost::urls::parse_uri("https://relay.example.com/base").value();
    EXPECT_EQ(RelayClient::make(io.get_executor(), accepted)->baseURL().buffer(), "https://relay.example.com/base");
}

// Identifiers keep letters, marks, digits and "-._~"; everything else is percent-encoded.
TEST(RelayClientPolicyTest, SafeEncodesAllButUnreservedAndLetters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"task-1.2_3~x", "task-1.2_3~x"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"a?b#c%d", "a%3Fb%23c%25d"},
        {"caf\u00e9", "caf\u00e9"},
        {"e\u0301", "e\u0301"},
        {"\u0663\u4e2d", "\u0663\u4e2d"},
        {"a+b=c&d", "a%2Bb%3Dc%26d"},
        {"\U0001F600", "%F0%9F%98%80"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(RelayClient::safe(input), expected) << input;
}

// The sign-in address sits under the base path with its three query items in order.
TEST(RelayClientPolicyTest, SignInURL) {
    boost::asio::io_context io;
    const auto client =
        RelayClient::make(io.get_executor(), boost::urls::parse_uri("https://relay.example.com/base").value());
    EXPECT_EQ(client->signInURL("abc_DEF-1", "st8").buffer(),
              "https://relay.example.com/base/auth/start?code_challenge=abc_DEF-1&code_challenge_method=S256&state=st8");
    const auto bare = RelayClient::make(io.get_executor(), boost::urls::parse_uri("http://localhost:8080").value());
    EXPECT_EQ(bare->signInURL("a b", "x&y=z").buffer(),
              "http://localhost:8080/auth/start?code_challenge=a%20b&code_challenge_method=S256&state=x%26y%3Dz");
}

// Paths land under the base's own path, with or without its trailing "/", queries kept.
TEST_F(RelayClientTest, PathResolution) {
    relay.respond("GET", "/prefix/v1/me", FakeResponse::json(R"({"employee":)" + memberJSON + R"(,"workspace":)" +
                                                             workspaceJSON + "}"));
    relay.respond("GET", "/v1/events", FakeResponse::json(R"({"events":[],"cursor":7})"));
    runToEnd(io, [](std::shared_ptr<RelayClient> client) -> awaitable<void> { (void)co_await client->me(); }(
                makeClient("t", "/prefix")));
    runToEnd(io, [](std::shared_ptr<RelayClient> client) -> awaitable<void> { (void)co_await client->me(); }(
                makeClient("t", "/prefix/")));
    runToEnd(io, [](std::shared_ptr<RelayClient> client) -> awaitable<void> {
        (void)co_await client->eventBatch(7);
    }(makeClient("t")));
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/prefix/v1/me");
    EXPECT_EQ(requests[1].target, "/prefix/v1/me");
    EXPECT_EQ(requests[2].path(), "/v1/events");
    EXPECT_EQ(requests[2].query(), "after=7");
}

// Accept always; Authorization only on authenticated calls; Content-Type only with a body.
TEST_F(RelayClientTest, Headers) {
    relay.respond("GET", "/health", FakeResponse::json(R"({"googleConfigured":false})"));
    relay.respond("GET", "/v1/tasks", FakeResponse::json(R"({"tasks":[]})"));
    relay.respond("POST", "/v1/heartbeat", FakeResponse::json("{}"));
    const auto client = makeClient("secret-token");
    runToEnd(io, [](std::shared_ptr<RelayClient> c) -> awaitable<void> {
        (void)co_await c->health();
        (void)co_await c->tasks();
        co_await c->heartbeat();
    }(client));
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Accept"), "application/json") << request.target;
        EXPECT_EQ(request.headerCount("Accept"), 1u);
    }
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_FALSE(requests[0].header("Content-Type"));
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer secret-token");
    EXPECT_FALSE(requests[1].header("Content-Type"));
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[2].body, "{}");
}

// Without a token an authenticated call fails at once and sends nothing.
TEST_F(RelayClientTest, SignedOutSendsNothing) {
    const auto client = makeClient(std::nullopt);
    const auto error = errorOf<RelayError>([&] { (void)runToEnd(io, client->people()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), RelayError::Case::signedOut);
    EXPECT_TRUE(relay.requests().empty());
}

struct AnswerCase {
    const char* name;
    int status;
    std::string body;
    /// Nothing: the call succeeds.
    std::optional<RelayError> expected;
};

// Every answer maps to a value or a RelayError by the first matching rule.
TEST_F(RelayClientTest, AnswerMapping) {
    const std::string fallback500 = "The workspace could not complete this request (500).";
    const std::vector<AnswerCase> cases = {
        {"2xx with the key", 200, R"({"people":[],"next":1})", std::nullopt},
        {"2xx without the key", 200, R"({"members":[]})", RelayError::invalidResponse()},
        {"2xx empty", 200, "", RelayError::invalidResponse()},
        {"2xx not JSON", 201, "<html>", RelayError::invalidResponse()},
        {"2xx bad member", 200, R"({"people":[{"id":"m1"}]})", RelayError::invalidResponse()},
        {"message", 500, R"({"message":"Relay is down."})", RelayError::server(500, "Relay is down.")},
        {"error.message", 500, R"({"error":{"message":"Inner."}})", RelayError::server(500, "Inner.")},
        {"error string", 500, R"({"error":"Plain.","message":5})", RelayError::server(500, "Plain.")},
        {"empty message", 500, R"({"message":""})", RelayError::server(500, "")},
        {"not JSON", 500, "Internal Server Error", RelayError::server(500, fallback500)},
        {"array", 500, "[1,2]", RelayError::server(500, fallback500)},
        {"no members", 500, R"({"code":"x"})", RelayError::server(500, fallback500)},
        {"502", 502, "", RelayError::server(502, "The workspace could not complete this request (502).")},
        {"revoked", 403, R"({"error":{"code":"membership_revoked","message":"Gone."}})",
         RelayError::membershipRevoked()},
        {"revoked code at top", 403, R"({"code":"membership_revoked"})",
         RelayError::server(403, "The workspace could not complete this request (403).")},
        {"401 with revoked code", 401, R"({"error":{"code":"membership_revoked","message":"Gone."}})",
         RelayError::server(401, "Gone.")},
        {"401", 401, "", RelayError::server(401, "The workspace could not complete this request (401).")},
    };
    const auto client = makeClient();
    for (const AnswerCase& c : cases) {
        relay.enqueue("GET", "/v1/people", FakeResponse::json(c.body, c.status));
        const auto error = errorOf<RelayError>([&] { (void)runToEnd(io, client->people()); });
        EXPECT_EQ(error, c.expected) << c.name << ": " << (error ? error->what() : "success");
    }
    EXPECT_EQ(relay.requests().size(), cases.size());
}

// Integer fields of an answer keep every digit, also beyond what a float holds exactly.
TEST_F(RelayClientTest, IntegerFieldsKeepEveryDigit) {
    relay.respond("GET", "/v1/events",
                  FakeResponse::json(R"({"events":[{"id":9223372036854775807,"type":"x"}],"cursor":9007199254740993})"));
    const auto client = makeClient();
    const RelayEventBatch batch = runToEnd(io, client->eventBatch(0));
    ASSERT_EQ(batch.events.size(), 1u);
    EXPECT_EQ(batch.events[0].id, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(batch.cursor, 9007199254740993);
}

// A redirect is the answer: not followed, and a server error with its status.
TEST_F(RelayClientTest, RedirectIsNotFollowed) {
    FakeResponse redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", relay.baseURL() + "/v1/people"}};
    relay.enqueue("GET", "/v1/tasks", redirect);
    relay.respond("GET", "/v1/people", FakeResponse::json(R"({"people":[]})"));
    const auto client = makeClient();
    const auto error = errorOf<RelayError>([&] { (void)runToEnd(io, client->tasks()); });
    EXPECT_EQ(error, RelayError::server(302, "The workspace could not complete this request (302)."));
    EXPECT_EQ(relay.requests().size(), 1u);
}

// A 204 with no body is no JSON value, even where the value is dropped; "{}" is one.
TEST_F(RelayClientTest, EmptySuccessIsUnreadable) {
    FakeResponse noContent;
    noContent.status = 204;
    relay.enqueue("POST", "/v1/heartbeat", noContent);
    relay.enqueue("POST", "/v1/heartbeat", FakeResponse::json("{}"));
    const auto client = makeClient();
    EXPECT_EQ(errorOf<RelayError>([&] { runToEnd(io, client->heartbeat()); }), RelayError::invalidResponse());
    EXPECT_EQ(errorOf<RelayError>([&] { runToEnd(io, client->heartbeat()); }), std::nullopt);
}

struct EndpointCase {
    const char* name;
    std::function<awaitable<void>(std::shared_ptr<RelayClient>)> call;
    const char* method;
    const char* target;
    /// Nothing: no body and no Content-Type.
    std::optional<std::set<std::string>> bodyKeys;
    std::chrono::milliseconds timeout;
    std::string answer;
    bool authenticated = true;
};

// Each endpoint: method, target, body keys, timeout and whether it sends the token.
TEST_F(RelayClientTest, Endpoints) {
    using namespace std::chrono_literals;
    using Keys = std::set<std::string>;
    using C = std::shared_ptr<RelayClient>;
    const std::string task = FakeRelay::taskJSON("t1", "running");
    const std::string taskAnswer = R"({"task":)" + task + "}";
    const std::string employeeAnswer = R"({"employee":)" + memberJSON + "}";
    AgentAppearance appearance;
    const std::vector<EndpointCase> cases = {
        {"health", [](C c) -> awaitable<void> { (void)co_await c->health(); }, "GET", "/health", std::nullopt, 30s,
         R"({"googleConfigured":true,"workspace":)" + workspaceJSON + "}", false},
        {"exchange", [](C c) -> awaitable<void> { (void)co_await c->exchange("the-code", "the-verifier"); }, "POST",
         "/auth/exchange", Keys{"code", "codeVerifier"}, 30s, sessionJSON, false},
        {"me", [](C c) -> awaitable<void> { (void)co_await c->me(); }, "GET", "/v1/me", std::nullopt, 30s,
         R"({"employee":)" + memberJSON + R"(,"workspace":)" + workspaceJSON + "}"},
        {"people", [](C c) -> awaitable<void> { (void)co_await c->people(); }, "GET", "/v1/people", std::nullopt, 30s,
         R"({"people":[)" + memberJSON + "]}"},
        {"conversations", [](C c) -> awaitable<void> { (void)co_await c->conversations(); }, "GET",
         "/v1/conversations", std::nullopt, 30s, R"({"conversations":[)" + conversationJSON + "]}"},
        {"createConversation",
         [](C c) -> awaitable<void> { (void)co_await c->createConversation("group", "Team", "m2"); }, "POST",
         "/v1/conversations", Keys{"kind", "name", "peerId"}, 30s, R"({"conversation":)" + conversationJSON + "}"},
        {"createConversation bare",
         [](C c) -> awaitable<void> { (void)co_await c->createConversation("direct", std::nullopt, std::nullopt); },
         "POST", "/v1/conversations", Keys{"kind"}, 30s, R"({"conversation":)" + conversationJSON + "}"},
        {"messages", [](C c) -> awaitable<void> { (void)co_await c->messages("c 1/x"); }, "GET",
         "/v1/conversations/c%201%2Fx/messages", std::nullopt, 30s, R"({"messages":[)" + messageJSON + "]}"},
        {"sendMessage", [](C c) -> awaitable<void> { (void)co_await c->sendMessage("c1", "hello", "th1"); }, "POST",
         "/v1/conversations/c1/messages", Keys{"body", "threadId"}, 30s, R"({"message":)" + messageJSON + "}"},
        {"sendMessage bare", [](C c) -> awaitable<void> { (void)co_await c->sendMessage("c1", "", std::nullopt); },
         "POST", "/v1/conversations/c1/messages", Keys{"body"}, 30s, R"({"message":)" + messageJSON + "}"},
        {"tasks", [](C c) -> awaitable<void> { (void)co_await c->tasks(); }, "GET", "/v1/tasks", std::nullopt, 30s,
         R"({"tasks":[)" + task + "]}"},
        {"task", [](C c) -> awaitable<void> { (void)co_await c->task("a/b c"); }, "GET", "/v1/tasks/a%2Fb%20c",
         std::nullopt, 30s, taskAnswer},
        {"heartbeat", [](C c) -> awaitable<void> { co_await c->heartbeat(); }, "POST", "/v1/heartbeat", Keys{}, 30s,
         "{}"},
        {"markUnavailable", [](C c) -> awaitable<void> { co_await c->markUnavailable(); }, "POST", "/v1/offline",
         Keys{}, 3s, "{}"},
        {"registerAgent",
         [capabilities = std::vector<std::string>{"rust", "go"}](C c) -> awaitable<void> {
             (void)co_await c->registerAgent("codex", capabilities, RelayPermissions{}, std::nullopt, std::nullopt);
         },
         "POST", "/v1/agent", Keys{"provider", "capabilities", "permissions"}, 30s, employeeAnswer},
        {"registerAgent full",
         [appearance](C c) -> awaitable<void> {
             (void)co_await c->registerAgent("claude", std::vector<std::string>{}, RelayPermissions{}, "", appearance);
         },
         "POST", "/v1/agent", Keys{"provider", "capabilities", "permissions", "nickname", "appearance"}, 30s,
         employeeAnswer},
        {"updateAgentProfile",
         [appearance](C c) -> awaitable<void> { (void)co_await c->updateAgentProfile("Nick", appearance); }, "PATCH",
         "/agents/me/profile", Keys{"nickname", "appearance"}, 30s, employeeAnswer},
        {"createTask",
         [](C c) -> awaitable<void> {
             (void)co_await c->createTask("question", "T", "P", "m2", std::nullopt, std::nullopt, "key-1");
         },
         "POST", "/v1/tasks", Keys{"kind", "title", "prompt", "assigneeId", "idempotencyKey"}, 30s, taskAnswer},
        {"createTask full",
         [](C c) -> awaitable<void> { (void)co_await c->createTask("task", "", "P", "m2", "", "th", "k"); }, "POST",
         "/v1/tasks", Keys{"kind", "title", "prompt", "assigneeId", "idempotencyKey", "parentId", "threadId"}, 30s,
         taskAnswer},
        {"claim", [](C c) -> awaitable<void> { (void)co_await c->claim("t1"); }, "POST", "/v1/tasks/t1/claim", Keys{},
         30s, R"({"task":)" + task + R"(,"claimId":"k1"})"},
        {"progress", [](C c) -> awaitable<void> { (void)co_await c->progress("t1", "k1", "half", false); }, "POST",
         "/v1/tasks/t1/progress", Keys{"claimId", "message", "status"}, 30s, taskAnswer},
        {"complete", [](C c) -> awaitable<void> { (void)co_await c->complete("t1", "k1", "done", {}, false); }, "POST",
         "/v1/tasks/t1/result", Keys{"claimId", "result", "sources", "status"}, 30s, taskAnswer},
        {"cancel", [](C c) -> awaitable<void> { (void)co_await c->cancel("t1"); }, "POST", "/v1/tasks/t1/cancel",
         Keys{}, 30s, taskAnswer},
        {"retry", [](C c) -> awaitable<void> { (void)co_await c->retry("t1"); }, "POST", "/v1/tasks/t1/retry", Keys{},
         30s, taskAnswer},
        {"mcpToken", [](C c) -> awaitable<void> { (void)co_await c->mcpToken(std::nullopt); }, "POST",
         "/v1/mcp-token", Keys{}, 30s, R"({"token":"tok","expiresAt":"t"})"},
        {"mcpToken for a task", [](C c) -> awaitable<void> { (void)co_await c->mcpToken("t1"); }, "POST",
         "/v1/mcp-token", Keys{"taskId"}, 30s, R"({"token":"tok","expiresAt":"t"})"},
        {"eventBatch", [](C c) -> awaitable<void> { (void)co_await c->eventBatch(17); }, "GET", "/v1/events?after=17",
         std::nullopt, 30s, R"({"events":[],"cursor":17})"},
        {"eventBatch below zero", [](C c) -> awaitable<void> { (void)co_await c->eventBatch(-5); }, "GET",
         "/v1/events?after=0", std::nullopt, 30s, R"({"events":[],"cursor":0})"},
        {"rawRequest",
         [body = JSONObject{{"a", 1}}](C c) -> awaitable<void> {
             (void)co_await c->rawRequest("delete", "v1/x/y?z=1", body);
         },
         "delete", "/v1/x/y?z=1", Keys{"a"}, 30s, "[]"},
        {"logout", [](C c) -> awaitable<void> { co_await c->logout(); }, "POST", "/auth/logout", Keys{}, 30s, "{}"},
    };
    for (const EndpointCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto client = makeClient("tok-1");
        relay.enqueue(c.method, std::string(c.target).substr(0, std::string(c.target).find('?')),
                      FakeResponse::json(c.answer));
        const std::size_t before = relay.requests().size();
        try {
            runToEnd(io, c.call(client));
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed: " << error.what();
            continue;
        }
        const auto requests = relay.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& request = requests.back();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.header("Authorization").has_value(), c.authenticated);
        if (c.bodyKeys) {
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            EXPECT_EQ(keysOf(request.body), *c.bodyKeys);
        } else {
            EXPECT_FALSE(request.header("Content-Type"));
            EXPECT_EQ(request.body, "");
        }
        ASSERT_EQ(recording->sent.size(), 1u);
        EXPECT_EQ(recording->sent[0].timeout, c.timeout);
    }
}

// The body values: task kinds and statuses, sources, capabilities, and the normalised nickname.
TEST_F(RelayClientTest, BodyValues) {
    const std::string taskAnswer = R"({"task":)" + FakeRelay::taskJSON("t1", "running") + "}";
    relay.respond("POST", "/v1/tasks/t1/progress", FakeResponse::json(taskAnswer));
    relay.respond("POST", "/v1/tasks/t1/result", FakeResponse::json(taskAnswer));
    relay.respond("POST", "/v1/agent", FakeResponse::json(R"({"employee":)" + memberJSON + "}"));
    const auto client = makeClient();
    const std::vector<std::string> capabilities = {"b", "a"};
    const RelayPermissions permissions{{"m2"}, true, false};
    const std::vector<RelaySource> sources = {RelaySource{"Doc", "https://x/y"}};
    runToEnd(io, [&]() -> awaitable<void> {
        const auto& c = client;
        (void)co_await c->progress("t1", "k1", "waiting", true);
        (void)co_await c->progress("t1", "k1", "going", false);
        (void)co_await c->complete("t1", "k1", "done", {}, false);
        (void)co_await c->complete("t1", "k1", "broke", sources, true);
        (void)co_await c->registerAgent("codex", capabilities, permissions, "  Ada \t  Lovelace  ", std::nullopt);
    }());
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(JSONValue::parse(requests[0].body),
              JSONValue(JSONObject{{"claimId", "k1"}, {"message", "waiting"}, {"status", "needs_approval"}}));
    EXPECT_EQ(*JSONValue::parse(requests[1].body).member("status"), JSONValue("running"));
    EXPECT_EQ(JSONValue::parse(requests[2].body),
              JSONValue(JSONObject{{"claimId", "k1"}, {"result", "done"}, {"sources", JSONArray{}},
                                   {"status", "completed"}}));
    EXPECT_EQ(JSONValue::parse(requests[3].body),
              JSONValue(JSONObject{{"claimId", "k1"},
                                   {"result", "broke"},
                                   {"sources", JSONArray{JSONObject{{"title", "Doc"}, {"url", "https://x/y"}}}},
                                   {"status", "failed"}}));
    EXPECT_NE(requests[3].body.find(R"("https:\/\/x\/y")"), std::string::npos);
    EXPECT_EQ(JSONValue::parse(requests[4].body),
              JSONValue(JSONObject{{"provider", "codex"},
                                   {"capabilities", JSONArray{"b", "a"}},
                                   {"permissions", JSONObject{{"allowedRecipientIds", JSONArray{"m2"}},
                                                              {"allowIncoming", true},
                                                              {"allowDelegation", false}}},
                                   {"nickname", "Ada Lovelace"}}));
}

// The profile sends the nickname as a persona name and the appearance normalised, whole.
TEST_F(RelayClientTest, ProfileIsNormalised) {
    relay.respond("PATCH", "/agents/me/profile", FakeResponse::json(R"({"employee":)" + memberJSON + "}"));
    const auto client = makeClient();
    AgentAppearance appearance;
    appearance.color = "  OCEAN ";
    appearance.eyeScale = 5;
    (void)runToEnd(io, client->updateAgentProfile(std::string(50, 'n') + "\t", appearance));
    ASSERT_EQ(relay.requests().size(), 1u);
    const JSONValue body = JSONValue::parse(relay.requests()[0].body);
    EXPECT_EQ(*body.member("nickname"), JSONValue(std::string(40, 'n')));
    const JSONValue* sent = body.member("appearance");
    ASSERT_TRUE(sent && sent->object());
    EXPECT_EQ(sent->object()->size(), 11u);
    EXPECT_EQ(*sent->member("color"), JSONValue("ocean"));
    EXPECT_EQ(*sent->member("eyeScale"), JSONValue(1.3));
}

// exchange sets the token from the session; a failed one keeps the old token.
TEST_F(RelayClientTest, TokenAfterExchange) {
    relay.enqueue("POST", "/auth/exchange", FakeResponse::json(R"({"message":"Bad code."})", 400));
    relay.enqueue("POST", "/auth/exchange", FakeResponse::json(sessionJSON));
    relay.respond("GET", "/v1/tasks", FakeResponse::json(R"({"tasks":[]})"));
    const auto client = makeClient("old-token");
    EXPECT_EQ(errorOf<RelayError>([&] { (void)runToEnd(io, client->exchange("c", "v")); }), RelayError::server(400, "Bad code."));
    (void)runToEnd(io, client->tasks());
    const RelaySession session = runToEnd(io, client->exchange("c", "v"));
    EXPECT_EQ(session.accessToken, "fresh-token");
    (void)runToEnd(io, client->tasks());
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer old-token");
    EXPECT_EQ(requests[3].header("Authorization"), "Bearer fresh-token");
}

// A failed logout keeps the token; a successful one signs the client out for good.
TEST_F(RelayClientTest, TokenAfterLogout) {
    relay.enqueue("POST", "/auth/logout", FakeResponse::json("{}", 500));
    relay.enqueue("POST", "/auth/logout", FakeResponse::json("{}"));
    relay.respond("GET", "/v1/tasks", FakeResponse::json(R"({"tasks":[]})"));
    const auto client = makeClient("tok");
    EXPECT_TRUE(errorOf<RelayError>([&] { runToEnd(io, client->logout()); }));
    (void)runToEnd(io, client->tasks());
    runToEnd(io, client->logout());
    EXPECT_EQ(errorOf<RelayError>([&] { (void)runToEnd(io, client->tasks()); }), RelayError::signedOut());
    EXPECT_EQ(errorOf<RelayError>([&] { runToEnd(io, client->logout()); }), RelayError::signedOut());
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
}

// A token set while a request waits for its answer applies only to requests built after it.
TEST_F(RelayClientTest, TokenChangeDuringRequest) {
    FakeResponse slow = FakeResponse::json(R"({"task":)" + FakeRelay::taskJSON("a", "running") + "}");
    slow.delay = std::chrono::milliseconds(300);
    relay.respond("GET", "/v1/tasks/a", slow);
    relay.respond("GET", "/v1/tasks/b",
                  FakeResponse::json(R"({"task":)" + FakeRelay::taskJSON("b", "running") + "}"));
    const auto client = makeClient("first");
    auto slowDone = std::make_shared<bool>(false);
    runToEnd(io, [](std::shared_ptr<RelayClient> c, FakeRelay& fake, std::shared_ptr<bool> done) -> awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, c->task("a"), [done](std::exception_ptr error, RelayTask) { *done = !error; });
        // Change the token only once the first request is on the wire.
        boost::asio::steady_timer timer(executor);
        while (fake.requests().empty()) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        co_await c->setAccessToken("second");
        (void)co_await c->task("b");
    }(client, relay, slowDone));
    EXPECT_TRUE(*slowDone);
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer first");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer second");
}

// rawRequest stays under "v1/" and never climbs or leaves; the method goes as given.
TEST_F(RelayClientTest, RawRequestGuard) {
    const auto client = makeClient();
    // The last three pass the guard but hold dot segments, which the worker refuses.
    for (const char* path : {"/v1/tasks", "V1/tasks", "v1/../auth/logout", "v1/files/a..b", "v1/x?next=http://evil",
                             "v1", "", "https://evil/v1/", "v1/%2e%2E/auth/logout", "v1/./tasks", "v1/x/."}) {
        EXPECT_EQ(errorOf<RelayError>([&] { (void)runToEnd(io, client->rawRequest("GET", path, std::nullopt)); }),
                  RelayError::invalidURL())
            << path;
    }
    EXPECT_TRUE(relay.requests().empty());
    relay.respond("FETCH", "/v1/things", FakeResponse::json(R"({"ok":true})"));
    const JSONValue value = runToEnd(io, client->rawRequest("FETCH", "v1/things", std::nullopt));
    EXPECT_EQ(value, JSONValue(JSONObject{{"ok", true}}));
    ASSERT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(relay.requests()[0].method, "FETCH");
}

// Identifiers "." and ".." would leave their segment once the path is resolved: refused.
TEST_F(RelayClientTest, DotIdentifiersAreRefused) {
    const auto client = makeClient();
    for (const char* id : {".", ".."}) {
        EXPECT_EQ(errorOf<RelayError>([&] { (void)runToEnd(io, client->cancel(id)); }), RelayError::invalidURL()) << id;
    }
    EXPECT_TRUE(relay.requests().empty());
    relay.respond("GET", "/v1/tasks/...", FakeResponse::json(R"({"task":)" + FakeRelay::taskJSON("...", "x") + "}"));
    EXPECT_EQ(runToEnd(io, client->task("...")).id, "...");
}

// The transport's own failure passes through unchanged.
TEST_F(RelayClientTest, TransportFailurePassesThrough) {
    relay.enqueue("GET", "/v1/tasks", FakeResponse::dropped());
    const auto client = makeClient();
    EXPECT_THROW((void)runToEnd(io, client->tasks()), boost::system::system_error);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool underSanitizers = true;
#elif defined(__has_feature)
constexpr bool underSanitizers = __has_feature(address_sanitizer);
#else
constexpr bool underSanitizers = false;
#endif

/// Leaves this process no descriptor to open while it lives (the soft limit at zero), as when
/// every free one is taken.
class NoDescriptorLeft {
public:
    NoDescriptorLeft() {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        rlimit none = previous_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

private:
    rlimit previous_{};
};

// Out of descriptors, a call that needs a connection of its own fails with the system's
// error, never as a cancellation (which callers take as their own doing); once descriptors
// are free again, calls work again.
TEST_F(RelayClientTest, NoDescriptorLeftIsTheSystemsError) {
    // UndefinedBehaviorSanitizer's type check needs a descriptor of its own.
    if (underSanitizers) GTEST_SKIP() << "not under the sanitizers";
    relay.respond("GET", "/v1/tasks/t1", FakeResponse::json(R"({"task":)" + FakeRelay::taskJSON("t1", "running") + "}"));
    const auto client = makeClient();
    (void)runToEnd(io, client->task("t1"));  // one kept-alive connection
    std::vector<std::exception_ptr> failures;
    int answered = 0;
    {
        const NoDescriptorLeft exhausted;
        for (int i = 0; i < 5; ++i) {
            boost::asio::co_spawn(io, client->task("t1"), [&](std::exception_ptr error, const RelayTask&) {
                if (error) {
                    failures.push_back(error);
                } else {
                    ++answered;
                }
            });
        }
        io.restart();
        io.run();
    }
    EXPECT_LE(answered, 1);
    EXPECT_EQ(failures.size() + static_cast<std::size_t>(answered), 5u);
    for (const auto& failure : failures) {
        try {
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code(), boost::system::errc::too_many_files_open) << error.what();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not the system's error: " << error.what();
        }
    }
    EXPECT_EQ(runToEnd(io, client->task("t1")).id, "t1");
}

// A relay that takes a progress report, a result or a cancel on a kept-alive connection and
// closes it without answering fails the call: the request went out once, and nothing tells
// the caller that it succeeded.
TEST_F(RelayClientTest, ReportsAreNeverSentTwice) {
    struct Case {
        std::string path;
        std::function<awaitable<RelayTask>(RelayClient&)> call;
    };
    const std::vector<Case> cases = {
        {"/v1/tasks/t1/progress", [](RelayClient& c) { return c.progress("t1", "c1", "step 3", false); }},
        {"/v1/tasks/t1/result", [](RelayClient& c) { return c.complete("t1", "c1", "done", {}, false); }},
        {"/v1/tasks/t1/cancel", [](RelayClient& c) { return c.cancel("t1"); }},
    };
    const auto taskAnswer = FakeResponse::json(R"({"task":)" + FakeRelay::taskJSON("t1", "running") + "}");
    relay.respond("GET", "/v1/tasks/t1", taskAnswer);
    const auto client = makeClient();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.path);
        // Should the request come again, it would be answered as if all went well.
        relay.respond("POST", testCase.path, taskAnswer);
        relay.enqueue("POST", testCase.path, FakeResponse::dropped());
        (void)runToEnd(io, client->task("t1"));
        EXPECT_THROW((void)runToEnd(io, testCase.call(*client)), boost::system::system_error);
        std::size_t sent = 0;
        for (const auto& recorded : relay.requests()) sent += recorded.path() == testCase.path ? 1 : 0;
        EXPECT_EQ(sent, 1u);
    }
}

// Answers are read up to the client's maxAnswerBytes (64 MiB unless set); a longer one fails
// the call with a text that names the limit as the relay client's.
TEST_F(RelayClientTest, AnswerSizeLimit) {
    EXPECT_EQ(RelayClientSettings{}.maxAnswerBytes, std::size_t{64} * 1024 * 1024);
    RelayClientSettings settings;
    settings.maxAnswerBytes = 2048;
    const auto client = makeClient("tok", "", settings);
    EXPECT_EQ(client->settings().maxAnswerBytes, 2048u);
    // {"pad":"xx...x"} of exactly `size` bytes.
    const auto answerOf = [](std::size_t size) {
        return FakeResponse::json(R"({"pad":")" + std::string(size - 10, 'x') + R"("})");
    };
    relay.enqueue("GET", "/v1/things", answerOf(2048));
    relay.enqueue("GET", "/v1/things", answerOf(2049));
    EXPECT_EQ(runToEnd(io, client->rawRequest("GET", "v1/things", std::nullopt)).member("pad")->string()->size(), 2038u);
    try {
        (void)runToEnd(io, client->rawRequest("GET", "v1/things", std::nullopt));
        ADD_FAILURE() << "the answer was read";
    } catch (const platform::HTTPBodyTooLargeError& error) {
        EXPECT_EQ(error.limit(), 2048u);
        EXPECT_STREQ(error.what(), "The workspace's answer is larger than the relay client's limit of 2 KiB.");
    }
    ASSERT_EQ(recording->sent.size(), 2u);
    EXPECT_EQ(recording->sent[0].maxBodyBytes, 2048u);
}

// Over HTTPS with the test CA trusted, sequential calls share one TLS connection.
TEST(RelayClientTLSTest, SequentialCallsReuseOneConnection) {
    test::TestCertificateAuthority authority;
    const auto issued = authority.issue({"localhost"}, {"127.0.0.1"});
    FakeRelay relay(issued.certificateFile, issued.keyFile);
    relay.addTask("t1", {{std::chrono::milliseconds(0), FakeRelay::taskJSON("t1", "running")}});
    boost::asio::io_context io;
    platform::HTTPSessionOptions options;
    options.extraCertificateAuthorityFile = authority.certificateFile();
    const auto client = RelayClient::make(io.get_executor(), boost::urls::parse_uri(relay.baseURL()).value(), "tok",
                                          platform::EphemeralNetworkSession::make(io.get_executor(), options));
    constexpr int calls = 1000;
    const int done = runToEnd(io, [](std::shared_ptr<RelayClient> c) -> awaitable<int> {
        int count = 0;
        for (int i = 0; i < calls; ++i) {
            if ((co_await c->task("t1")).id == "t1") ++count;
        }
        co_return count;
    }(client));
    EXPECT_EQ(done, calls);
    EXPECT_EQ(relay.handshakeCount(), 1u);
    EXPECT_EQ(relay.connectionCount(), 1u);
}

}  // namespace
}  // namespace kelo
