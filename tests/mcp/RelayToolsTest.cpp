// The relay tools end to end: the real kelo-mcp as a child process against a fake relay.
#include "fakes/FakeRelay.hpp"
#include "fakes/TestCertificateAuthority.hpp"
#include "kelo/json/JSONValue.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using test::FakeRelay;
using test::FakeResponse;

// The exact text every relay tool returns as an error when kelo-mcp started without an acceptable
// relay address or token. RefusedRelayLeavesToolsNotConnected compares it character for character,
// so a change to the server's wording must be copied here.
const std::string notConnectedText = "Kelo is not connected. Open Kelo and sign in to your workspace.";
// What a wait returns, with pending true, when the deadline passes before the task reaches a
// terminal status. It is matched verbatim, as are the other message strings in this file.
const std::string pendingText =
    "This request is still pending. Do not claim a completed answer; Kelo will show updates when the coworker "
    "responds.";
// Returned by kelo_progress and kelo_respond when the run has no claim id. That happens when
// KELO_CLAIM_ID is unset, as in ArgumentFaults, or empty, as in ProgressAndRespondWithClaim.
const std::string claimText = "This agent does not hold an execution claim for this task.";

// One tool reply, reduced to the first content item's text and the isError flag. Error cases
// compare text directly; successful ones parse it with value().
struct ToolResult {
    std::string text;
    bool isError = false;

    /// The text read as JSON (the tool's value).
    [[nodiscard]] JSONValue value() const { return JSONValue::parse(text); }
};

/// kelo-mcp, initialised, answering one tool call at a time.
class Server {
public:
    // Spawns kelo-mcp with exactly the given environment and sends initialize with id 0, so the
    // first tools/call made by call() uses id 1. Only the arrival of the reply is checked, not its
    // content.
    explicit Server(const test::EnvironmentMap& environment) : process_(environment) {
        process_.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                       "\n");
        // A missing initialize reply throws here, so the test fails at construction instead of on
        // every later call.
        if (!process_.readLine()) throw std::runtime_error("no initialize reply");
    }

    // Writes one tools/call request and reads exactly one line back, so calls are strictly
    // sequential. The id rises by one per call, but the reply's id is never compared with it.
    ToolResult call(const std::string& name, JSONObject arguments = {}) {
        const int id = ++lastID_;
        const JSONValue request = JSONObject{{"jsonrpc", "2.0"},
                                             {"id", id},
                                             {"method", "tools/call"},
                                             {"params", JSONObject{{"name", name}, {"arguments", arguments}}}};
        process_.write(request.encoded() + "\n");
        // Sixty seconds is longer than any timeout_seconds these tests pass, so a kelo_wait that
        // runs to its deadline still answers before this read gives up.
        const auto line = process_.readLine(60s);
        if (!line) throw std::runtime_error("no reply to " + name);
        const JSONValue reply = JSONValue::parse(*line);
        const JSONValue* result = reply.member("result");
        // A JSON-RPC reply without a result member is treated as a test failure, because tool
        // failures are expected to come back as results with isError set.
        if (!result) throw std::runtime_error("not a result: " + *line);
        const JSONValue* content = result->member("content");
        // Reads only content[0].text and result.isError. Every tool result is expected to carry
        // one text item holding either the message or the tool's JSON value.
        return ToolResult{*content->array()->at(0).member("text")->string(), *result->member("isError")->boolean()};
    }

private:
    // The child lives as long as the Server, so each Server scope in a test is one kelo-mcp run
    // with its own environment.
    test::KeloMCPProcess process_;
    int lastID_ = 0;
};

// Wraps one task from FakeRelay::taskJSON in a task member. This is the shape the tests give for
// single-task endpoints: create, get, progress, result and cancel.
std::string taskAnswer(const std::string& id, const std::string& status) {
    return R"({"task":)" + FakeRelay::taskJSON(id, status) + "}";
}

// m1 has a nickname and an availability of online that queries must not match. m2's email contains
// navy and its capabilities contain cobol, so each case in PeopleWithAndWithoutQuery lands on one
// searchable field.
const std::string peopleAnswer = R"({"people":[)"
                                 R"({"id":"m1","name":"Ada Lovelace","email":"ada@example.com","availability":"online",)"
                                 R"("capabilities":["Rust","review"],"nickname":"Countess"},)"
                                 R"({"id":"m2","name":"Grace Hopper","email":"grace@navy.example","availability":)"
                                 R"("offline","capabilities":["cobol"]}]})";

// Each test gets a fresh FakeRelay, and environment() points the child at it.
class RelayToolsTest : public ::testing::Test {
protected:
    // emplace does not overwrite, so a test passing its own KELO_RELAY_URL or KELO_MCP_TOKEN keeps
    // its value. Everything else in extra is passed through unchanged.
    test::EnvironmentMap environment(test::EnvironmentMap extra = {}) {
        extra.emplace("KELO_RELAY_URL", relay.baseURL());
        extra.emplace("KELO_MCP_TOKEN", "mcp-token");
        return extra;
    }

    /// The bodies of every request to `method` `path`, read as JSON.
    std::vector<JSONValue> bodies(const std::string& method, const std::string& path) {
        std::vector<JSONValue> found;
        for (const auto& request : relay.requests()) {
            // Matches on path() while the TaskIDChoice test checks target. found keeps the order
            // of relay.requests(), so index 0 is the earliest call.
            if (request.method == method && request.path() == path) found.push_back(JSONValue::parse(request.body));
        }
        return found;
    }

    // Constructed with the fixture, so baseURL() is ready before any Server is started.
    FakeRelay relay;
};

/// The ids of a member list.
std::vector<std::string> ids(const JSONValue& members) {
    std::vector<std::string> out;
    // Each member is expected to be an object with a string id. The order is kept, so tests check
    // the order the tool returned as well as the set.
    for (const JSONValue& member : *members.array()) out.push_back(*member.member("id")->string());
    return out;
}

// Without a query every member comes back; a query matches name, email and capabilities only.
TEST_F(RelayToolsTest, PeopleWithAndWithoutQuery) {
    // respond serves the same answer to every GET /v1/people, so each call below reads the same
    // two members again.
    relay.respond("GET", "/v1/people", FakeResponse::json(peopleAnswer));
    Server server(environment());
    const ToolResult all = server.call("kelo_people");
    EXPECT_FALSE(all.isError);
    EXPECT_EQ(ids(all.value()), (std::vector<std::string>{"m1", "m2"}));
    // Members go back whole, as the relay described them.
    EXPECT_EQ(*all.value().array()->at(0).member("nickname"), JSONValue("Countess"));
    // The cases show that each whitespace-separated term must occur, ignoring case, in the name,
    // email or a capability. For example, lovelace ada@ finds m1 through its name and email, and
    // example cobol finds m2 through its email and a capability. hopper, grace finds nothing
    // because hopper, with its comma occurs nowhere, and countess and online find nothing because
    // nickname and availability are not searched.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {"m1", "m2"}},        {"rUST", {"m1"}},          {"NAVY.example", {"m2"}}, {"grace hopper", {"m2"}},
        {"hopper, grace", {}},      {"countess", {}},          {"online", {}},           {"lovelace ada@", {"m1"}},
        {"Rust review", {"m1"}},   {"example cobol", {"m2"}},
    };
    // All cases run against one server process, so no per-call state may leak from one query into
    // the next.
    for (const auto& [query, expected] : cases) {
        const ToolResult result = server.call("kelo_people", JSONObject{{"query", query}});
        EXPECT_EQ(ids(result.value()), expected) << query;
    }
    // A query of another type counts as none.
    EXPECT_EQ(ids(server.call("kelo_people", JSONObject{{"query", 5}}).value()),
              (std::vector<std::string>{"m1", "m2"}));
    // Every recorded request, including each one from the loop above, carries KELO_MCP_TOKEN as a
    // bearer token.
    for (const auto& request : relay.requests()) EXPECT_EQ(request.header("Authorization"), "Bearer mcp-token");
}

// The query ignores letter case the way a case-insensitive comparison does: "STRASSE"
// finds "Straße", and a final sigma matches a capital one.
TEST_F(RelayToolsTest, PeopleQueryFoldsCase) {
    relay.respond("GET", "/v1/people",
                  FakeResponse::json(R"({"people":[{"id":"m1","name":"Anna Stra\u00dfe","email":"a@x.example",)"
                                     R"("availability":"online","capabilities":[]},{"id":"m2","name":"\u039f\u03b4\u03bf\u03c2",)"
                                     R"("email":"o@x.example","availability":"online","capabilities":[]}]})"));
    Server server(environment());
    // The first case needs full case folding, since ß folds to two letters. The third case is all
    // capitals, so a match needs the final sigma in the stored name to fold the same way as a
    // capital sigma.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"STRASSE", {"m1"}},
        {"stra\u00dfe", {"m1"}},
        {"\u039f\u0394\u039f\u03a3", {"m2"}},
    };
    for (const auto& [query, expected] : cases) {
        EXPECT_EQ(ids(server.call("kelo_people", JSONObject{{"query", query}}).value()), expected) << query;
    }
}

// Names typed with a combining mark and names typed precomposed are the same text: a query
// written either way finds both, with or without letter case.
TEST_F(RelayToolsTest, PeopleQueryMatchesCanonicallyEquivalentText) {
    // m1 writes its accent as e plus a combining mark and m2 uses the precomposed letter, in both
    // names and capabilities. m3 uses a combining diaeresis.
    relay.respond("GET", "/v1/people",
                  FakeResponse::json(R"({"people":[)"
                                     R"({"id":"m1","name":"Rene\u0301 \u00d8rsted","email":"r@x.example",)"
                                     R"("availability":"online","capabilities":["cafe\u0301 ORDERS"]},)"
                                     R"({"id":"m2","name":"Ren\u00e9e Park","email":"p@x.example",)"
                                     R"("availability":"online","capabilities":["Caf\u00e9 ops"]},)"
                                     R"({"id":"m3","name":"Zoe\u0308 Lin","email":"z@x.example",)"
                                     R"("availability":"online","capabilities":[]}]})"));
    Server server(environment());
    // ren followed by a precomposed é finds both m1 and m2. cafe with a combining acute followed
    // by orders finds only m1, because only m1 has orders. Plain rene and cafe find nothing: the
    // accent is compared, not stripped.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"ren\u00e9", {"m1", "m2"}},   {"RENE\u0301", {"m1", "m2"}}, {"zo\u00eb", {"m3"}},
        {"ZOE\u0308 lin", {"m3"}},     {"CAF\u00c9", {"m1", "m2"}},  {"cafe\u0301 orders", {"m1"}},
        {"\u00f8rsted", {"m1"}},       {"rene", {}},                 {"cafe", {}},
    };
    for (const auto& [query, expected] : cases) {
        EXPECT_EQ(ids(server.call("kelo_people", JSONObject{{"query", query}}).value()), expected) << query;
    }
}

// kelo_ask: kind "question", the title cut to 100 characters, the parent from KELO_TASK_ID,
// no thread, and a fresh upper-case UUID as the key of each call.
TEST_F(RelayToolsTest, AskBuildsTheTask) {
    // Each of the three kelo_ask calls below gets the same t9 answer. Only the request bodies
    // differ.
    relay.respond("POST", "/v1/tasks", FakeResponse::json(taskAnswer("t9", "queued")));
    Server server(environment({{"KELO_TASK_ID", "parent-7"}}));
    // 150 characters, many of them several code points long.
    const std::vector<std::string> clusters = {"e\u0301", "\U0001F44D\U0001F3FD", "x", "\U0001F1E9\U0001F1EA", " "};
    std::string prompt;
    std::string first100;
    for (int i = 0; i < 150; ++i) {
        prompt += clusters[i % clusters.size()];
        // Taken after the 100th cluster. 99 % 5 is 4, so that cluster is the space, and the
        // expected title ends in a space that the server must not trim.
        if (i == 99) first100 = prompt;
    }
    // No title argument is given, so the title is derived from the prompt.
    const ToolResult result = server.call("kelo_ask", JSONObject{{"prompt", prompt}, {"assignee_id", "m2"}});
    ASSERT_FALSE(result.isError) << result.text;
    EXPECT_EQ(*result.value().member("id")->string(), "t9");
    (void)server.call("kelo_ask", JSONObject{{"prompt", "Again?"}, {"assignee_id", "m2"}});
    (void)server.call("kelo_ask", JSONObject{{"prompt", "Keyed"}, {"assignee_id", "m2"}, {"title", ""},
                                             {"idempotency_key", "my-key"}, {"parent_id", ""}});
    const auto sent = bodies("POST", "/v1/tasks");
    ASSERT_EQ(sent.size(), 3u);
    // This matches the 100-cluster cut of the prompt, while the prompt itself goes through whole
    // in the next check.
    EXPECT_EQ(*sent[0].member("title")->string(), first100);
    EXPECT_EQ(*sent[0].member("prompt")->string(), prompt);
    EXPECT_EQ(*sent[0].member("kind")->string(), "question");
    EXPECT_EQ(*sent[0].member("assigneeId")->string(), "m2");
    // parent_id is not given, so KELO_TASK_ID supplies parent-7.
    EXPECT_EQ(*sent[0].member("parentId")->string(), "parent-7");
    // The key is absent rather than null or empty.
    EXPECT_EQ(sent[0].member("threadId"), nullptr);
    // A version-4 UUID in upper-case hex, with the variant digit 8, 9, A or B.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const std::string key0 = *sent[0].member("idempotencyKey")->string();
    const std::string key1 = *sent[1].member("idempotencyKey")->string();
    EXPECT_TRUE(std::regex_match(key0, uuid)) << key0;
    EXPECT_TRUE(std::regex_match(key1, uuid)) << key1;
    // The two generated keys differ, so no key is reused across calls.
    EXPECT_NE(key0, key1);
    EXPECT_EQ(*sent[1].member("title")->string(), "Again?");
    // An explicit empty title is kept instead of being derived from Keyed. In the same way, an
    // explicit empty parent_id overrides KELO_TASK_ID, and a given idempotency_key replaces the
    // generated UUID.
    EXPECT_EQ(*sent[2].member("title")->string(), "");
    EXPECT_EQ(*sent[2].member("idempotencyKey")->string(), "my-key");
    EXPECT_EQ(*sent[2].member("parentId")->string(), "");
}

// kelo_delegate sends kind "task"; with no KELO_TASK_ID and no parent_id, no parent at all.
TEST_F(RelayToolsTest, DelegateWithoutParent) {
    relay.respond("POST", "/v1/tasks", FakeResponse::json(taskAnswer("t1", "queued")));
    Server server(environment());
    ASSERT_FALSE(server.call("kelo_delegate", JSONObject{{"prompt", "Do it"}, {"assignee_id", "m1"}}).isError);
    const auto sent = bodies("POST", "/v1/tasks");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].member("kind")->string(), "task");
    // With neither source of a parent, parentId is left out of the body entirely.
    EXPECT_EQ(sent[0].member("parentId"), nullptr);
}

// Argument faults stop the call before any request, in the order the arguments are read.
TEST_F(RelayToolsTest, ArgumentFaults) {
    // No relay answers are registered, and the final check shows no request was made. Every fault
    // here is therefore decided inside kelo-mcp.
    Server server(environment());
    // The empty first case reports the prompt before the assignee, so prompt is read first. A
    // blank prompt or a non-string prompt counts as missing. task_id 5 without KELO_TASK_ID leaves
    // no task. kelo_progress with a task but no KELO_CLAIM_ID fails on the claim.
    const std::vector<std::tuple<std::string, JSONObject, std::string>> cases = {
        {"kelo_ask", JSONObject{}, "Missing prompt."},
        {"kelo_ask", JSONObject{{"prompt", " \n\t "}, {"assignee_id", "m1"}}, "Missing prompt."},
        {"kelo_ask", JSONObject{{"prompt", "Hi"}}, "Missing assignee_id."},
        {"kelo_delegate", JSONObject{{"prompt", 3}, {"assignee_id", "m1"}}, "Missing prompt."},
        {"kelo_task", JSONObject{{"task_id", 5}}, "Select a task_id."},
        {"kelo_wait", JSONObject{}, "Select a task_id."},
        {"kelo_cancel", JSONObject{}, "Select a task_id."},
        {"kelo_progress", JSONObject{{"task_id", "t1"}}, claimText},
        {"kelo_respond", JSONObject{{"task_id", "t1"}, {"result", "x"}}, claimText},
        {"kelo_nonsense", JSONObject{}, "Unknown Kelo tool."},
        {"", JSONObject{}, "Unknown Kelo tool."},
    };
    for (const auto& [name, arguments, text] : cases) {
        const ToolResult result = server.call(name, arguments);
        EXPECT_TRUE(result.isError) << name;
        EXPECT_EQ(result.text, text) << name;
    }
    EXPECT_TRUE(relay.requests().empty());
}

// task_id as any string is used as is; another type falls back to KELO_TASK_ID.
TEST_F(RelayToolsTest, TaskIDChoice) {
    // handle runs a callback on each matching request. Here it answers run-1 whether the id came
    // from the argument or from KELO_TASK_ID.
    relay.handle("GET", "/v1/tasks/run-1", [](const test::RecordedRequest&) {
        return FakeResponse::json(taskAnswer("run-1", "running"));
    });
    relay.respond("GET", "/v1/tasks/", FakeResponse::json(taskAnswer("", "running")));
    relay.respond("GET", "/v1/tasks/a%2Fb", FakeResponse::json(taskAnswer("a/b", "running")));
    Server server(environment({{"KELO_TASK_ID", "run-1"}}));
    // A numeric task_id is ignored and KELO_TASK_ID run-1 is used, the same result as giving no
    // task_id at all.
    EXPECT_EQ(*server.call("kelo_task", JSONObject{{"task_id", 5}}).value().member("id")->string(), "run-1");
    EXPECT_EQ(*server.call("kelo_task").value().member("id")->string(), "run-1");
    // An empty string is used as given rather than replaced by run-1, which yields the target
    // /v1/tasks/.
    EXPECT_EQ(*server.call("kelo_task", JSONObject{{"task_id", ""}}).value().member("id")->string(), "");
    // The slash is percent-encoded as %2F, so a/b stays one path segment instead of reaching
    // /v1/tasks/a/b.
    EXPECT_EQ(*server.call("kelo_task", JSONObject{{"task_id", "a/b"}}).value().member("id")->string(), "a/b");
    const auto requests = relay.requests();
    // Four calls make four requests, with no retries or extra reads.
    ASSERT_EQ(requests.size(), 4u);
    // target is the raw request target, so these two checks see the encoding as sent.
    EXPECT_EQ(requests[2].target, "/v1/tasks/");
    EXPECT_EQ(requests[3].target, "/v1/tasks/a%2Fb");
}

// kelo_wait on a task that completes after about a second returns once it shows as completed.
TEST_F(RelayToolsTest, WaitReturnsWhenTaskCompletes) {
    // The task reads as running until 1000 ms after it is added, and as completed with a result
    // after that.
    relay.addTask("t1", {{0ms, FakeRelay::taskJSON("t1", "running")},
                         {1000ms, FakeRelay::taskJSON("t1", "completed", "Forty-two.")}});
    Server server(environment());
    const auto start = std::chrono::steady_clock::now();
    // The 20 second timeout is far off, so the call can only end early because the task completed.
    const ToolResult result = server.call("kelo_wait", JSONObject{{"task_id", "t1"}, {"timeout_seconds", 20}});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.isError) << result.text;
    const JSONValue value = result.value();
    EXPECT_EQ(*value.member("pending"), JSONValue(false));
    EXPECT_EQ(*value.member("message"), JSONValue("The coworker has returned a result."));
    EXPECT_EQ(*value.member("task")->member("result"), JSONValue("Forty-two."));
    // At least 800 ms shows the first read, which shows the task still running, did not end the
    // wait.
    EXPECT_GE(elapsed, 800ms);
    EXPECT_LT(elapsed, 10s);
    // Polled about every 2 seconds, not in a tight loop.
    EXPECT_LE(relay.requests().size(), 3u);
}

// kelo_wait on a task that stays running returns pending after the short timeout.
TEST_F(RelayToolsTest, WaitTimesOutWhileRunning) {
    // A single entry, so the task reads as running for the whole test.
    relay.addTask("t1", {{0ms, FakeRelay::taskJSON("t1", "running")}});
    Server server(environment({{"KELO_TASK_ID", "t1"}}));
    const auto start = std::chrono::steady_clock::now();
    // No task_id is given, so KELO_TASK_ID picks t1. A fractional timeout of 1.5 seconds is
    // honoured as given.
    const ToolResult result = server.call("kelo_wait", JSONObject{{"timeout_seconds", 1.5}});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.isError) << result.text;
    EXPECT_EQ(*result.value().member("pending"), JSONValue(true));
    EXPECT_EQ(*result.value().member("message"), JSONValue(pendingText));
    EXPECT_GE(elapsed, 1400ms);  // the deadline is on the wall clock
    EXPECT_LT(elapsed, 5s);
    // A read at the start and one at the deadline (one more if the wall clock lagged a little).
    const std::size_t reads = relay.requests().size();
    // Two or three reads at about 1.5 seconds agree with a poll interval near 2 seconds, cut short
    // at the deadline.
    EXPECT_GE(reads, 2u);
    EXPECT_LE(reads, 3u);
    // A negative timeout reads the task once and returns at once.
    const ToolResult immediate = server.call("kelo_wait", JSONObject{{"timeout_seconds", -3}});
    EXPECT_EQ(*immediate.value().member("pending"), JSONValue(true));
    // Exactly one more request: the single read made before giving up.
    EXPECT_EQ(relay.requests().size(), reads + 1);
}

// A terminal status ends the wait on the first read, with that status's message.
TEST_F(RelayToolsTest, WaitMessagesForTerminalStatuses) {
    relay.addTask("f", {{0ms, FakeRelay::taskJSON("f", "failed")}});
    relay.addTask("c", {{0ms, FakeRelay::taskJSON("c", "cancelled")}});
    Server server(environment());
    const ToolResult failed = server.call("kelo_wait", JSONObject{{"task_id", "f"}});
    EXPECT_EQ(*failed.value().member("message"),
              JSONValue("The coworker's execution stopped with a failure. Report the failure rather than claiming "
                        "success."));
    EXPECT_EQ(*failed.value().member("pending"), JSONValue(false));
    // A string timeout is given, but the cancelled status ends the wait on the first read
    // regardless.
    const ToolResult cancelled = server.call("kelo_wait", JSONObject{{"task_id", "c"}, {"timeout_seconds", "9"}});
    EXPECT_EQ(*cancelled.value().member("message"),
              JSONValue("This request was cancelled. No completed answer is available."));
    // One read per wait, so neither terminal status is polled again.
    EXPECT_EQ(relay.requests().size(), 2u);
}

// kelo_progress and kelo_respond act only on the claim this run was given.
TEST_F(RelayToolsTest, ProgressAndRespondWithClaim) {
    relay.respond("POST", "/v1/tasks/run-1/progress", FakeResponse::json(taskAnswer("run-1", "running")));
    relay.respond("POST", "/v1/tasks/run-1/result", FakeResponse::json(taskAnswer("run-1", "completed")));
    {
        // An empty KELO_CLAIM_ID counts as no claim, even with a task selected.
        Server unclaimed(environment({{"KELO_TASK_ID", "run-1"}, {"KELO_CLAIM_ID", ""}}));
        EXPECT_EQ(unclaimed.call("kelo_progress", JSONObject{{"message", "Half way."}}).text, claimText);
        EXPECT_EQ(unclaimed.call("kelo_respond", JSONObject{{"result", "Done."}}).text, claimText);
        // The claim check stops both calls before any request reaches the relay.
        EXPECT_TRUE(relay.requests().empty());
    }
    Server server(environment({{"KELO_TASK_ID", "run-1"}, {"KELO_CLAIM_ID", "claim-3"}}));
    // With a claim present, the next check is the message argument.
    EXPECT_EQ(server.call("kelo_progress", JSONObject{}).text, "Missing message.");
    // The claim_id argument is ignored. The body below carries claim-3 from KELO_CLAIM_ID, not
    // forged.
    EXPECT_FALSE(server.call("kelo_progress", JSONObject{{"message", "Half way."}, {"claim_id", "forged"}}).isError);
    EXPECT_EQ(server.call("kelo_respond", JSONObject{}).text, "Missing result.");
    const ToolResult done = server.call(
        "kelo_respond",
        JSONObject{{"result", "Done."},
                   {"sources", JSONArray{JSONObject{{"title", "Spec"}, {"url", "https://x.example/s"}, {"n", 1}}}}});
    ASSERT_FALSE(done.isError) << done.text;
    EXPECT_EQ(*done.value().member("status")->string(), "completed");
    // The server adds the claimId and a status of running to the message it was given.
    EXPECT_EQ(bodies("POST", "/v1/tasks/run-1/progress"),
              (std::vector<JSONValue>{JSONObject{{"claimId", "claim-3"}, {"message", "Half way."}, {"status", "running"}}}));
    // The source member n is dropped, leaving only title and url, and the status is set to
    // completed.
    EXPECT_EQ(bodies("POST", "/v1/tasks/run-1/result"),
              (std::vector<JSONValue>{JSONObject{
                  {"claimId", "claim-3"},
                  {"result", "Done."},
                  {"sources", JSONArray{JSONObject{{"title", "Spec"}, {"url", "https://x.example/s"}}}},
                  {"status", "completed"}}}));
    (void)server.call("kelo_respond", JSONObject{{"result", "Again."}, {"sources", JSONArray{}}});
    // An empty sources list is sent as an empty array, not left out.
    EXPECT_EQ(*bodies("POST", "/v1/tasks/run-1/result").at(1).member("sources"), JSONValue(JSONArray{}));
}

// Sources that are not a list of {title, url} fail the call first, before task and claim.
TEST_F(RelayToolsTest, RespondRefusesBadSources) {
    // There is no KELO_TASK_ID and no claim, so any sources that pass the check would then fail on
    // task selection.
    Server server(environment());
    // The refused cases are null, a bare string, an entry without url, and a non-string title.
    const std::vector<JSONValue> refused = {
        JSONValue(nullptr),
        JSONValue("https://x.example"),
        JSONValue(JSONArray{JSONObject{{"title", "No URL"}}}),
        JSONValue(JSONArray{JSONObject{{"title", 1}, {"url", "u"}}}),
    };
    for (const JSONValue& sources : refused) {
        const ToolResult result = server.call("kelo_respond", JSONObject{{"result", "Done."}, {"sources", sources}});
        EXPECT_TRUE(result.isError) << sources.encoded();
        // Any error other than the task message shows the sources were checked before the task was
        // chosen.
        EXPECT_NE(result.text, "Select a task_id.") << sources.encoded();
    }
    // An empty list passes the sources check, so the call goes on to fail on task selection.
    EXPECT_EQ(server.call("kelo_respond", JSONObject{{"result", "Done."}, {"sources", JSONArray{}}}).text,
              "Select a task_id.");
    EXPECT_TRUE(relay.requests().empty());
}

// kelo_cancel posts to the task's cancel endpoint and returns the task.
TEST_F(RelayToolsTest, Cancel) {
    relay.respond("POST", "/v1/tasks/t1/cancel", FakeResponse::json(taskAnswer("t1", "cancelled")));
    Server server(environment());
    const ToolResult result = server.call("kelo_cancel", JSONObject{{"task_id", "t1"}});
    ASSERT_FALSE(result.isError) << result.text;
    EXPECT_EQ(*result.value().member("status")->string(), "cancelled");
    ASSERT_EQ(relay.requests().size(), 1u);
    // The cancel is posted with an empty JSON object as its body.
    EXPECT_EQ(relay.requests()[0].body, "{}");
}

// kelo_tasks lists the relay's tasks as they are.
TEST_F(RelayToolsTest, Tasks) {
    relay.respond("GET", "/v1/tasks",
                  FakeResponse::json(R"({"tasks":[)" + FakeRelay::taskJSON("a", "running") + "," +
                                     FakeRelay::taskJSON("b", "completed", "ok") + "]}"));
    Server server(environment());
    const ToolResult result = server.call("kelo_tasks");
    ASSERT_FALSE(result.isError) << result.text;
    // The tasks array comes back whole, in the relay's order.
    EXPECT_EQ(ids(result.value()), (std::vector<std::string>{"a", "b"}));
}

// The relay's refusals reach the agent as failed tool results with their description.
TEST_F(RelayToolsTest, RelayFailuresBecomeToolErrors) {
    // enqueue answers once per request, in order, so the three calls below see the three answers
    // in turn.
    relay.enqueue("GET", "/v1/tasks", FakeResponse::json(R"({"message":"Relay is down."})", 503));
    relay.enqueue("GET", "/v1/tasks", FakeResponse::json(R"({"message":"no"})", 401));
    relay.enqueue("GET", "/v1/tasks", FakeResponse::json(R"({"tasks":"nope"})"));
    Server server(environment());
    // A 503 passes the relay's message through. A 401 gives a fixed sign-in text whatever the
    // relay said. A 200 whose tasks is not an array counts as unreadable.
    const std::vector<std::string> texts = {
        "Relay is down.",
        "Your workspace sign-in has expired. Sign in again to continue.",
        "Kelo received an unreadable response from the workspace.",
    };
    for (const std::string& text : texts) {
        const ToolResult result = server.call("kelo_tasks");
        EXPECT_TRUE(result.isError);
        EXPECT_EQ(result.text, text);
    }
}

// Over HTTPS the relay's certificate must chain to a trusted authority (SSL_CERT_FILE names
// the store here); an untrusted one fails the call with the TLS error and nothing is sent.
TEST(RelayToolsHTTPSTest, TrustedRelayAnswersUntrustedFails) {
    test::TestCertificateAuthority authority;
    const auto issued = authority.issue({"localhost"}, {"127.0.0.1"});
    FakeRelay relay(issued.certificateFile, issued.keyFile);
    relay.respond("GET", "/v1/tasks", FakeResponse::json(R"({"tasks":[]})"));
    {
        Server server({{"KELO_RELAY_URL", relay.baseURL()},
                       {"KELO_MCP_TOKEN", "t"},
                       {"SSL_CERT_FILE", authority.certificateFile()}});
        const ToolResult result = server.call("kelo_tasks");
        EXPECT_FALSE(result.isError) << result.text;
        // The text is the encoded tasks array, so an empty list reads as [].
        EXPECT_EQ(result.text, "[]");
    }
    // A second authority that did not issue the relay's certificate.
    test::TestCertificateAuthority stranger("Stranger CA");
    Server server({{"KELO_RELAY_URL", relay.baseURL()},
                   {"KELO_MCP_TOKEN", "t"},
                   {"SSL_CERT_FILE", stranger.certificateFile()}});
    const ToolResult result = server.call("kelo_tasks");
    EXPECT_TRUE(result.isError);
    // Still one request, from the trusted server. The failed handshake reaches nothing the relay
    // records.
    EXPECT_EQ(relay.requests().size(), 1u);
}

// A relay address outside the policy, or no token, leaves every relay tool not connected,
// while kelo_approve still answers.
TEST(RelayToolsStartUpTest, RefusedRelayLeavesToolsNotConnected) {
    // The refused settings are plain http to a non-local host, https with a query, text that is
    // not a URL, an empty token, a missing token, and a missing URL.
    const std::vector<test::EnvironmentMap> environments = {
        {{"KELO_RELAY_URL", "http://relay.example.com"}, {"KELO_MCP_TOKEN", "t"}},
        {{"KELO_RELAY_URL", "https://relay.example.com/?q"}, {"KELO_MCP_TOKEN", "t"}},
        {{"KELO_RELAY_URL", "not a url"}, {"KELO_MCP_TOKEN", "t"}},
        {{"KELO_RELAY_URL", "https://relay.example.com"}, {"KELO_MCP_TOKEN", ""}},
        {{"KELO_RELAY_URL", "https://relay.example.com"}},
        {{"KELO_MCP_TOKEN", "t"}},
    };
    // kelo_unknown also gets the not-connected text instead of Unknown Kelo tool, so the
    // connection is checked before the tool name.
    const std::vector<std::string> tools = {"kelo_people", "kelo_ask",     "kelo_delegate", "kelo_tasks",
                                            "kelo_task",   "kelo_wait",    "kelo_progress", "kelo_respond",
                                            "kelo_cancel", "kelo_unknown"};
    for (const auto& environment : environments) {
        Server server(environment);
        for (const std::string& tool : tools) {
            // kelo_ask gets no prompt here and still reports not connected, so the connection
            // check also comes before argument checks.
            const ToolResult result = server.call(tool, JSONObject{{"task_id", "t1"}});
            EXPECT_TRUE(result.isError) << tool;
            EXPECT_EQ(result.text, notConnectedText) << tool;
        }
        // kelo_approve answers without a relay. For the Bash tool with an empty input, it answers
        // with a behavior of deny.
        const ToolResult approval = server.call("kelo_approve", JSONObject{{"tool_name", "Bash"}, {"input", JSONObject{}}});
        EXPECT_FALSE(approval.isError);
        EXPECT_EQ(*approval.value().member("behavior"), JSONValue("deny"));
    }
}

}  // namespace
}  // namespace kelo
