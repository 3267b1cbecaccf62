// kelo-mcp end to end: the built program as a child, lines in, replies out.
#include "kelo/json/JSONValue.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <initializer_list>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kelo {
namespace {

using test::EnvironmentMap;

const std::string initialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
                               "\n";

/// Runs kelo-mcp over `input` and returns every reply, parsed.
std::vector<JSONValue> replies(const std::string& input, const EnvironmentMap& environment = {}) {
    const auto result = test::runKeloMCP(input, environment);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errors, "");
    std::vector<JSONValue> values;
    for (const auto& line : test::splitLines(result.output)) values.push_back(JSONValue::parse(line));
    return values;
}

JSONValue parse(const char* text) { return JSONValue::parse(text); }

std::string errorReply(const char* id, int code, const char* message) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"error":{"code":)" + std::to_string(code) +
           R"(,"message":")" + message + "\"}}";
}

// Each line of a transcript gets exactly the reply listed, or none.
TEST(KeloMCPTest, ProtocolTranscript) {
    struct Step {
        std::string line;
        std::string reply;  // empty: no reply expected
    };
    const std::string invalid = errorReply("null", -32700, "Invalid JSON-RPC request.");
    const std::vector<Step> steps = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", errorReply("2", -32002, "Initialize first.")},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"kelo_people"}})",
         errorReply("3", -32002, "Initialize first.")},
        {R"({"jsonrpc":"2.0","id":4,"method":"nope"})", errorReply("4", -32601, "Method not found.")},
        {R"({"jsonrpc":"2.0","method":"ping"})", ""},
        {R"({"jsonrpc":"2.0","id":null,"method":"initialize"})", ""},
        {R"({"jsonrpc":"1.0","method":"bogus"})", ""},
        {R"({"id":5,"method":"ping"})", errorReply("5", -32600, "JSON-RPC 2.0 is required.")},
        {R"({"jsonrpc":"2.1","id":6,"method":"ping"})", errorReply("6", -32600, "JSON-RPC 2.0 is required.")},
        {R"({"jsonrpc":"2.0","id":7})", invalid},
        {R"({"jsonrpc":2,"id":8,"method":"ping"})", invalid},
        {R"({"jsonrpc":"2.0","id":9,"method":7})", invalid},
        {R"([{"jsonrpc":"2.0","id":10,"method":"ping"}])", invalid},
        {R"({"jsonrpc":"2.0","id":11,"method":"ping",})", invalid},
        {"not json", invalid},
        {"", ""},
        {" \t ", ""},
        {"\r", ""},
        {"   {\"jsonrpc\":\"2.0\",\"id\":12,\"method\":\"ping\"}  \t", R"({"jsonrpc":"2.0","id":12,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
        {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":9007199254740992,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":{"a":[1,true]},"method":"ping"})",
         R"({"jsonrpc":"2.0","id":{"a":[1,true]},"result":{}})"},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":false,"method":"ping","params":"anything"})",
         R"({"jsonrpc":"2.0","id":false,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":13,"method":"PING"})", errorReply("13", -32601, "Method not found.")},
        {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}", R"({"jsonrpc":"2.0","id":"�","result":{}})"},
        {R"({"jsonrpc":"2.0","id":14,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", "init"},
        {R"({"jsonrpc":"2.0","id":15,"method":"nope"})", errorReply("15", -32601, "Method not found.")},
        {R"({"jsonrpc":"2.0","id":16,"method":"tools/call"})", "call"},
    };
    std::string input;
    std::vector<std::string> expected;
    for (const auto& step : steps) {
        input += step.line + "\n";
        if (!step.reply.empty()) expected.push_back(step.reply);
    }
    const auto got = replies(input);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (expected[i] == "init") {
            EXPECT_EQ(*got[i].member("result")->member("protocolVersion")->string(), "2025-03-26");
        } else if (expected[i] == "call") {
            // No params: the empty tool name, and without a relay client, not connected.
            EXPECT_EQ(got[i], parse(R"({"jsonrpc":"2.0","id":16,"result":{"content":[{"type":"text","text":)"
                                    R"("Kelo is not connected. Open Kelo and sign in to your workspace."}],)"
                                    R"("isError":true}})"));
        } else {
            EXPECT_EQ(got[i], JSONValue::parse(expected[i])) << i << ": " << expected[i];
        }
    }
}

// The initialize result: version negotiation, capabilities, server info, mode's instructions.
TEST(KeloMCPTest, InitializeNegotiatesVersion) {
    struct Case {
        const char* params;
        const char* version;
    };
    const Case cases[] = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
        {R"({"protocolVersion":"1999-01-01"})", "2025-11-25"},
        {R"({"protocolVersion":20250326})", "2025-11-25"},
        {R"({})", "2025-11-25"},
        {R"("2025-03-26")", "2025-11-25"},
        {"null", "2025-11-25"},
    };
    std::string input;
    for (const auto& c : cases) {
        input += std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)") + c.params + "}\n";
    }
    const auto got = replies(input);
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        const JSONValue& result = *got[i].member("result");
        EXPECT_EQ(*result.member("protocolVersion")->string(), cases[i].version) << cases[i].params;
        EXPECT_EQ(*result.member("capabilities"), parse(R"({"tools":{}})"));
        EXPECT_EQ(*result.member("serverInfo"), parse(R"({"name":"kelo","version":"0.4.0"})"));
        EXPECT_EQ(result.object()->size(), 4u);
    }
    const auto relay = test::runKeloMCP(initialize);
    EXPECT_NE(relay.output.find("shared requests\\/results"), std::string::npos);
    const auto slack = replies(initialize, {{"KELO_SLACK_MODE", "1"}});
    EXPECT_EQ(slack[0].member("result")->member("instructions")->string()->rfind("Use slack_search when relevant", 0), 0u);
}

// tools/list: ten tools in relay mode, slack_search alone in private Slack mode.
TEST(KeloMCPTest, Catalogues) {
    const std::string list = initialize + R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})" "\n";
    const auto relay = replies(list, {{"KELO_RELAY_URL", "https://relay.example.com"}});
    const JSONArray& tools = *relay[1].member("result")->member("tools")->array();
    const char* names[] = {"kelo_people",   "kelo_ask",     "kelo_delegate", "kelo_tasks",  "kelo_task",
                           "kelo_wait",     "kelo_progress", "kelo_respond", "kelo_cancel", "kelo_approve"};
    ASSERT_EQ(tools.size(), std::size(names));
    for (std::size_t i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(*tools[i].member("name")->string(), names[i]);
        EXPECT_EQ(tools[i].object()->size(), 4u);
        const JSONValue& hints = *tools[i].member("annotations");
        EXPECT_EQ(hints.member("destructiveHint")->boolean(), std::string_view(names[i]) == "kelo_cancel");
        EXPECT_EQ(hints.member("openWorldHint")->boolean(), false);
        EXPECT_EQ(tools[i].member("inputSchema")->member("additionalProperties")->boolean(), false);
    }
    EXPECT_EQ(relay[1].member("result")->object()->size(), 1u);  // no nextCursor
    EXPECT_EQ(*tools[3].member("inputSchema"),
              parse(R"({"type":"object","properties":{},"required":[],"additionalProperties":false})"));
    EXPECT_EQ(*tools[5].member("inputSchema")->member("properties")->member("timeout_seconds"),
              parse(R"({"type":"number","minimum":0,"maximum":45,"description":"Seconds to wait, default 30, maximum 45."})"));
    EXPECT_EQ(*tools[7].member("inputSchema")->member("properties")->member("sources"),
              parse(R"({"type":"array","items":{"type":"object","properties":{)"
                    R"("title":{"type":"string","description":"Source title"},)"
                    R"("url":{"type":"string","description":"Source URL"}},)"
                    R"("required":["title","url"],"additionalProperties":false}})"));
    EXPECT_EQ(*tools[9].member("inputSchema")->member("required"), parse(R"(["tool_name","input"])"));
    EXPECT_EQ(*tools[9].member("inputSchema")->member("properties")->member("input"),
              parse(R"({"type":"object","additionalProperties":true})"));
    EXPECT_NE(test::runKeloMCP(list).output.find(R"("maximum":45,)"), std::string::npos);

    const auto slack = replies(list, {{"KELO_SLACK_MODE", "1"}, {"KELO_RELAY_URL", "https://relay.example.com"},
                                      {"KELO_MCP_TOKEN", "t"}});
    const JSONArray& slackTools = *slack[1].member("result")->member("tools")->array();
    ASSERT_EQ(slackTools.size(), 1u);
    EXPECT_EQ(*slackTools[0].member("name")->string(), "slack_search");
    EXPECT_EQ(*slackTools[0].member("inputSchema")->member("required"), parse(R"(["query"])"));
}

JSONValue call(const char* name, const char* arguments = "{}") {
    return JSONObject{{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "tools/call"},
                      {"params", JSONObject{{"name", name}, {"arguments", JSONValue::parse(arguments)}}}};
}

std::pair<std::string, bool> toolOutcome(const JSONValue& reply) {
    const JSONValue& result = *reply.member("result");
    const JSONArray& content = *result.member("content")->array();
    EXPECT_EQ(content.size(), 1u);
    EXPECT_EQ(*content[0].member("type")->string(), "text");
    return {*content[0].member("text")->string(), *result.member("isError")->boolean()};
}

// Tool calls in each mode before the relay client or the endpoints exist: every refusal is
// a tool result, never a protocol error, and nothing reports a success.
TEST(KeloMCPTest, ToolCallRefusals) {
    const std::string notConnected = "Kelo is not connected. Open Kelo and sign in to your workspace.";
    const std::string privateOnly = "This private Slack session cannot share, delegate, write, or access Kelo tasks.";
    const std::string unavailable = R"({"behavior":"deny","message":"Approval is unavailable. Open Kelo to review this action."})";
    const std::string slackNotConnected = "Connect your Slack account to search the conversations you can access.";
    const std::string invalidSearch =
        "Slack could not complete this request (invalid_search). Check the app\u2019s read-only scopes and workspace approval.";
    struct Case {
        EnvironmentMap environment;
        JSONValue request;
        std::string text;
        bool isError;
    };
    const EnvironmentMap slackMode = {{"KELO_SLACK_MODE", "1"},
                                      {"KELO_SLACK_URL", "http://127.0.0.1:9/slack/search"},
                                      {"KELO_SLACK_TOKEN", "secret"}};
    EnvironmentMap slackWithTask = slackMode;
    slackWithTask["KELO_TASK_ID"] = "";
    const Case cases[] = {
        {{}, call("kelo_people"), notConnected, true},
        {{}, call("no_such_tool"), notConnected, true},
        {{{"KELO_RELAY_URL", "https://relay.example.com"}}, call("kelo_ask"), notConnected, true},
        {{}, call("kelo_approve", R"({"tool_name":"Bash","input":{}})"), unavailable, false},
        {{{"KELO_APPROVAL_URL", "https://127.0.0.1:5/approve"}, {"KELO_APPROVAL_TOKEN", "t"}},
         call("kelo_approve"), unavailable, false},
        {{{"KELO_APPROVAL_URL", "http://localhost:5/approve"}, {"KELO_APPROVAL_TOKEN", "t"}}, call("kelo_approve"),
         unavailable, false},
        {{{"KELO_APPROVAL_URL", "http://127.0.0.1/approve"}, {"KELO_APPROVAL_TOKEN", "t"}}, call("kelo_approve"),
         unavailable, false},
        {{{"KELO_APPROVAL_URL", "http://127.0.0.1:5/approve?x=1"}, {"KELO_APPROVAL_TOKEN", "t"}},
         call("kelo_approve"), unavailable, false},
        {{{"KELO_APPROVAL_URL", "http://127.0.0.1:5/approve#f"}, {"KELO_APPROVAL_TOKEN", "t"}},
         call("kelo_approve"), unavailable, false},
        {{{"KELO_APPROVAL_URL", "http://u:p@127.0.0.1:5/approve"}, {"KELO_APPROVAL_TOKEN", "t"}},
         call("kelo_approve"), unavailable, false},
        {{{"KELO_APPROVAL_URL", "http://127.0.0.1:5/approve"}, {"KELO_APPROVAL_TOKEN", ""}}, call("kelo_approve"),
         unavailable, false},
        {{{"KELO_APPROVAL_URL", "not a url"}, {"KELO_APPROVAL_TOKEN", "t"}}, call("kelo_approve"), unavailable,
         false},
        {slackMode, call("kelo_people"), privateOnly, true},
        {slackMode, call("kelo_approve"), privateOnly, true},
        {{{"KELO_SLACK_MODE", "1"}}, call("slack_search", R"({"query":"x"})"), slackNotConnected, true},
        {slackWithTask, call("slack_search", R"({"query":"x"})"), slackNotConnected, true},
        {{{"KELO_SLACK_MODE", "1"}, {"KELO_SLACK_URL", "http://127.0.0.1:9/approve"}, {"KELO_SLACK_TOKEN", "t"}},
         call("slack_search", R"({"query":"x"})"), slackNotConnected, true},
        {{{"KELO_SLACK_MODE", "1"}, {"KELO_SLACK_URL", "http://localhost:9/slack/search"}, {"KELO_SLACK_TOKEN", "t"}},
         call("slack_search", R"({"query":"x"})"), slackNotConnected, true},
        {{{"KELO_SLACK_MODE", "1"}, {"KELO_SLACK_URL", "http://127.0.0.1/slack/search"}, {"KELO_SLACK_TOKEN", "t"}},
         call("slack_search", R"({"query":"x"})"), slackNotConnected, true},
        {{{"KELO_SLACK_MODE", "1"}, {"KELO_SLACK_URL", "http://127.0.0.1:9/slack/search"}, {"KELO_SLACK_TOKEN", ""}},
         call("slack_search", R"({"query":"x"})"), slackNotConnected, true},
        {{{"KELO_SLACK_MODE", "true"}}, call("slack_search", R"({"query":"x"})"), notConnected, true},
        {slackMode, call("slack_search", "{}"), invalidSearch, true},
        {slackMode, call("slack_search", R"({"query":"x","limit":5})"), invalidSearch, true},
        {slackMode, call("slack_search", R"({"query":" \n\t "})"), invalidSearch, true},
        {slackMode, call("slack_search", R"({"query":7})"), invalidSearch, true},
        {slackMode, call("slack_search", (R"({"query":")" + std::string(4001, 'q') + R"("})").c_str()),
         invalidSearch, true},
        {slackMode, call("slack_search", (R"({"query":"x","cursor":")" + std::string(2001, 'c') + R"("})").c_str()),
         invalidSearch, true},
    };
    for (const auto& c : cases) {
        const auto got = replies(initialize + c.request.encoded() + "\n", c.environment);
        ASSERT_EQ(got.size(), 2u);
        const auto [text, isError] = toolOutcome(got[1]);
        EXPECT_EQ(text, c.text) << c.request.encoded();
        EXPECT_EQ(isError, c.isError) << c.request.encoded();
    }
}

// A query of 1,500 three-byte characters is over the byte limit though short in characters.
TEST(KeloMCPTest, SlackQueryLimitCountsBytes) {
    std::string query;
    for (int i = 0; i < 1500; ++i) query += "\xE2\x82\xAC";
    const EnvironmentMap slackMode = {{"KELO_SLACK_MODE", "1"},
                                      {"KELO_SLACK_URL", "http://127.0.0.1:9/slack/search"},
                                      {"KELO_SLACK_TOKEN", "secret"}};
    const JSONValue request = call("slack_search", JSONValue(JSONObject{{"query", query}}).encoded().c_str());
    const auto got = replies(initialize + request.encoded() + "\n", slackMode);
    EXPECT_NE(toolOutcome(got[1]).first.find("(invalid_search)"), std::string::npos);
}

// The line limit: exactly 1,048,576 bytes is decoded, one more byte is refused with id null,
// and over-long lines do not disturb the lines around them.
TEST(KeloMCPTest, LineLengthLimit) {
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")";
    const std::string tail = "\"}";
    const std::size_t limit = 1048576;
    const std::string exact = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(exact.size(), limit);
    const std::string over = head + std::string(limit + 1 - head.size() - tail.size(), 'x') + tail;
    const std::string blankOver(limit + 10, ' ');
    const std::string input = exact + "\r\n" + over + "\n" + blankOver + "\n" + std::string(3 * limit, 'z') + "\n" +
                              R"({"jsonrpc":"2.0","id":2,"method":"ping"})";  // last line without LF
    const auto got = replies(input);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
    EXPECT_EQ(got[1], parse(errorReply("null", -32700, "Invalid JSON-RPC request.").c_str()));
    EXPECT_EQ(got[2], got[1]);
    EXPECT_EQ(got[3], parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
}

// End of input ends the process with status 0 and nothing on standard error.
TEST(KeloMCPTest, EndOfInputExitsQuietly) {
    const auto empty = test::runKeloMCP("");
    EXPECT_EQ(empty.exitStatus, 0);
    EXPECT_EQ(empty.output, "");
    EXPECT_EQ(empty.errors, "");
    const auto some = test::runKeloMCP(initialize);
    EXPECT_EQ(some.exitStatus, 0);
    EXPECT_EQ(some.errors, "");
}

/// Starts kelo-mcp with an empty environment and the given descriptors as its standard
/// input, output and error (-1 leaves that stream as ours); `closeInChild` are closed there.
pid_t spawnKeloMCP(int input, int output, int errors, std::initializer_list<int> closeInChild) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
    if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, 1);
    if (errors >= 0) posix_spawn_file_actions_adddup2(&actions, errors, 2);
    for (int fd : closeInChild) posix_spawn_file_actions_addclose(&actions, fd);
    std::string path = KELO_MCP_PATH;
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

/// Everything readable from `fd` until its end; closes it.
std::string readToEnd(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

/// The exit status of a child that exited normally, or -1.
int exitStatus(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A read failure on standard input writes the one diagnostic line and exits with status 0.
TEST(KeloMCPTest, ReadFailureClosesTransport) {
    int errors[2];
    ASSERT_EQ(::pipe(errors), 0);
    const int directory = ::open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    const pid_t pid = spawnKeloMCP(directory, -1, errors[1], {errors[0]});
    ASSERT_GT(pid, 0);
    ::close(directory);
    ::close(errors[1]);
    const std::string text = readToEnd(errors[0]);
    EXPECT_EQ(exitStatus(pid), 0);
    EXPECT_EQ(text, "Kelo MCP transport closed.\n");
}

// Standard streams that the parent left non-blocking: an empty input is waited for, not a
// failure, and a full output pipe delays the replies without cutting any short.
TEST(KeloMCPTest, NonBlockingStandardStreams) {
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    ASSERT_EQ(::fcntl(input[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(::fcntl(output[1], F_SETFL, O_NONBLOCK), 0);
    const pid_t pid = spawnKeloMCP(input[0], output[1], -1, {input[1], output[0]});
    ASSERT_GT(pid, 0);
    ::close(input[0]);
    ::close(output[1]);

    // Nothing to read yet: the server must wait for the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Far more reply bytes than a pipe holds, written before anything is read.
    const std::size_t lists = 40;
    std::string requests = initialize;
    for (std::size_t i = 0; i < lists; ++i) {
        requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + R"(,"method":"tools/list"})" "\n";
    }
    ASSERT_EQ(::write(input[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    ::close(input[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string text = readToEnd(output[0]);
    EXPECT_EQ(exitStatus(pid), 0);

    const auto lines = test::splitLines(text);
    ASSERT_EQ(lines.size(), lists + 1);
    ASSERT_GT(text.size(), 2u * 65536u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const JSONValue reply = JSONValue::parse(lines[i]);
        EXPECT_EQ(reply.member("id")->number(), static_cast<double>(i));
        EXPECT_EQ(reply.member("result")->member("tools")->array()->size(), 10u);
    }
}

// Replies come one per line, in request order, while the agent keeps the pipe open.
TEST(KeloMCPTest, InteractiveSession) {
    test::KeloMCPProcess process;
    process.write(initialize);
    auto first = process.readLine();
    ASSERT_TRUE(first);
    EXPECT_EQ(JSONValue::parse(*first).member("id")->number(), 0.0);
    process.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    process.write(R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n");
    auto second = process.readLine();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, R"({"id":"p","jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(process.wait(), 0);
}

// Replies are gathered, but never held while a tool call waits: the replies of the lines
// before a call arrive while it is still running (here an approval that gets no answer).
TEST(KeloMCPTest, RepliesBeforeAToolCallArriveWhileItWaits) {
    // An endpoint that takes the connection into its backlog and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/approve";

    test::KeloMCPProcess process({{"KELO_APPROVAL_URL", url}, {"KELO_APPROVAL_TOKEN", "t"}});
    process.write(initialize + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" +
                  R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kelo_approve","arguments":{"tool_name":"Bash","input":{}}}})" "\n" +
                  R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n");
    const auto first = process.readLine(std::chrono::seconds(10));
    const auto second = process.readLine(std::chrono::seconds(10));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(JSONValue::parse(*first).member("id")->number(), 0.0);
    EXPECT_EQ(*second, R"({"id":1,"jsonrpc":"2.0","result":{}})");
    // The call is still waiting: nothing more has come.
    EXPECT_FALSE(process.readLine(std::chrono::milliseconds(300)));

    // Closing the listener resets the waiting connection: the call ends with a deny.
    ::close(listener);
    const auto third = process.readLine(std::chrono::seconds(30));
    ASSERT_TRUE(third);
    const JSONValue reply = JSONValue::parse(*third);
    EXPECT_EQ(reply.member("id")->number(), 2.0);
    EXPECT_NE(reply.member("result")->member("content")->array()->at(0).member("text")->string()->find("deny"),
              std::string::npos);
    const auto fourth = process.readLine(std::chrono::seconds(10));
    ASSERT_TRUE(fourth);
    EXPECT_EQ(*fourth, R"({"id":3,"jsonrpc":"2.0","result":{}})");
    process.closeInput();
    EXPECT_EQ(process.wait(), 0);
}

}  // namespace
}  // namespace kelo
