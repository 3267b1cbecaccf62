// The Codex run and the session listing against the fake app-server: what the runner writes,
// how it reads the answers, and the events of the run, compared whole.
#include "runtime/LocalAgentRunnerTest.hpp"

#include "kelo/platform/Text.hpp"

namespace kelo {

/// What request() gave: its result, or its failure.
struct RequestAnswer {
    // Stays default-constructed when the request failed, so read it only when error is empty.
    RuntimeJSON result;
    // Filled inside the coroutine, so the test thread reads a value that no longer depends on the
    // exception object.
    std::optional<AgentRuntimeError> error;
};

/// Reaches the runner's request layer, on its strand.
struct LocalAgentRunnerCodexTestAccess {
    /// request() of run `run`, waited for here. The failure is copied on the runner's side:
    /// the caught exception itself is shared with the thread that releases it.
    static RequestAnswer request(LocalAgentRunner& runner, std::string method, std::string run) {
        // The lambda holds this shared pointer, so the runner lives until the coroutine on its
        // strand ends, even if the harness drops its own pointer meanwhile.
        auto self = runner.shared_from_this();
        // Spawned on runner.strand_ so that request() and its tables are touched only where the
        // runner's own code runs; get() then blocks the test thread until the coroutine has
        // finished.
        return boost::asio::co_spawn(
                   runner.strand_,
                   [self, method = std::move(method), run = std::move(run)]() -> boost::asio::awaitable<RequestAnswer> {
                       RequestAnswer answer;
                       try {
                           // The awaitable is made first and awaited next, both inside the try, so
                           // a failure thrown while sending and one thrown while waiting for the
                           // answer end in the same handler.
                           auto sent = self->request(method, RuntimeJSON::Object(), run);
                           answer.result = co_await std::move(sent);
                       } catch (const AgentRuntimeError& error) {
                           answer.error = error;
                       }
                       co_return answer;
                   },
                   boost::asio::use_future)
            .get();
    }
    /// Entries left in the table of waiting requests and of their timeouts.
    static std::size_t waiting(LocalAgentRunner& runner) {
        auto self = runner.shared_from_this();
        return boost::asio::co_spawn(
                   runner.strand_,
                   [self]() -> boost::asio::awaitable<std::size_t> {
                       // Both tables are summed: zero means that neither a reply handler nor a
                       // timeout entry was left behind, which the tests check after failed,
                       // timed-out and late-answered requests.
                       co_return self->pendingRPC_.size() + self->rpcTimeouts_.size();
                   },
                   boost::asio::use_future)
            .get();
    }
};

namespace {

using namespace test;

// KELO_RUNNER_TEST names this fixture and the threaded one below; they differ only in the number
// passed to RunnerHarness, 1 here and 4 there, so each case is checked under both.
class LocalAgentRunnerCodexTest : public RunnerHarness {
public:
    LocalAgentRunnerCodexTest() : RunnerHarness(1) {}
};

class LocalAgentRunnerCodexThreaded : public RunnerHarness {
public:
    LocalAgentRunnerCodexThreaded() : RunnerHarness(4) {}
};

// Every Codex run's transcript begins with connecting; connected follows once the thread is open,
// as the expected transcripts below show.
const std::string connecting = "activity: Connecting to Codex\n";
const std::string connected = "activity: Agent connected\n";

// Builds the transcript line of an error event from errorDescription(), so the expectations follow
// the runner's wording instead of copying it.
std::string errorLine(const AgentRuntimeError& error) { return "error: " + error.errorDescription() + "\n"; }

/// A Codex configuration that runs the fake with `commands` in the workspace.
AgentConfiguration codex(RunnerHarness& h, const std::vector<std::string>& commands, const std::string& tag = "") {
    AgentConfiguration configuration;
    configuration.provider = AgentProvider::codex;
    // The fake app-server built with the tests is started instead of the real program; its
    // behaviour comes entirely from the script.
    configuration.executablePath = KELO_FAKE_CODEX_PATH;
    configuration.workingDirectory = h.dir + "/work";
    // The fake reads its script, the file for its record and its log from these variables. The tag
    // keeps each case's files apart, so several runs in one test do not overwrite each other's
    // script or log.
    configuration.mcpEnvironment = {
        {"FAKE_CODEX_SCRIPT", h.script(commands, "script" + tag)},
        {"FAKE_CODEX_RECORD", h.recordPath(tag)},
        {"FAKE_CODEX_LOG", h.logPath(tag)},
    };
    return configuration;
}

/// From here on a new runner whose requests wait `limit`. Cases that must not time out get a
/// generous limit, so that a slow machine does not turn their outcome into timedOut.
void requestTimeout(RunnerHarness& h, std::chrono::steady_clock::duration limit) {
    h.runnerPointer().reset();
    h.settings.codexRequestTimeout = limit;
}

/// The workspace as the runner hands it to Codex: links resolved.
std::string workspace(RunnerHarness& h) { return std::filesystem::canonical(h.dir + "/work").string(); }

/// Everything the fake received, in order.
std::vector<RuntimeJSON> received(RunnerHarness& h, const std::string& tag = "") {
    std::vector<RuntimeJSON> messages;
    std::istringstream log(h.log(tag));
    for (std::string entry; std::getline(log, entry);) {
        // Only lines prefixed with "recv " are messages from the runner; substr(5) drops those
        // five characters and the rest must be one JSON value. Other log lines, such as "spawned"
        // or "signal", are skipped.
        if (entry.starts_with("recv ")) messages.push_back(RuntimeJSON::parse(entry.substr(5)));
    }
    return messages;
}

/// The received requests' methods ("initialized" included), replies as "reply".
std::vector<std::string> methods(const std::vector<RuntimeJSON>& messages) {
    std::vector<std::string> names;
    for (const auto& message : messages) {
        // A message without a string method is the runner's reply to one of the fake's own
        // requests, so it is listed as "reply".
        const std::string* method = message["method"].string();
        names.push_back(method ? *method : "reply");
    }
    return names;
}

/// The received message with `method`; null when there is none.
RuntimeJSON receivedRequest(const std::vector<RuntimeJSON>& messages, const std::string& method) {
    for (const auto& message : messages) {
        // The first match wins, so for a method sent twice this yields the earlier message.
        if (const std::string* name = message["method"].string(); name && *name == method) return message;
    }
    // Returned as a null value; callers index it and compare or check the result, as
    // ThreadRequests does with object(), so a request that never came shows as a failed check.
    return nullptr;
}

/// The script up to a started turn: handshake, configuration, thread `method` answered
/// with thread "thr-1", turn "turn-1" announced and answered.
std::vector<std::string> opened(const std::string& method = "thread/start") {
    // The expect lines name the requests the runner must send, in order, and each reply answers
    // the last one. The turn/started notification comes before the turn/start reply, so the turn
    // id is announced first. The config reply names one MCP server, which CompleteRun expects to
    // come back disabled in the thread's config.
    return {
        "handshake",
        "expect config/read",
        R"(reply {"config":{"mcp_servers":{"github":{"command":"gh"}},"model":null}})",
        "expect " + method,
        R"(reply {"thread":{"id":"thr-1","preview":""}})",
        "expect turn/start",
        line(R"({"method":"turn/started","params":{"turn":{"id":"turn-1","status":"inProgress"}}})"),
        R"(reply {"turn":{"id":"turn-1","status":"inProgress"}})",
    };
}

// Takes the script by value, so the caller's base script, usually a temporary from opened(), is
// extended without being changed.
std::vector<std::string> with(std::vector<std::string> script, const std::vector<std::string>& more) {
    script.insert(script.end(), more.begin(), more.end());
    return script;
}

// Ends turn-1 with status completed; most scripts put it last so the run finishes normally.
const std::string turnCompleted = line(R"({"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"completed"}}})");

std::string delta(const std::string& text) {
    // The text is pasted into the JSON without escaping, so callers pass only text without quotes
    // or backslashes; every delta belongs to item m1.
    return line(R"({"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":")" + text + R"("}})");
}

RuntimeJSON parsed(const std::string& text) { return RuntimeJSON::parse(text); }

/// What sessions() gave: the list, or its failure (copied where it was caught, see above).
struct Listing {
    // Empty when the listing failed; error then holds the reason.
    std::vector<AgentSession> sessions;
    std::optional<AgentRuntimeError> error;
};

// Takes the shared pointer by value so the runner outlives the coroutine. The awaitable from
// sessions() is made and awaited inside the try, so every AgentRuntimeError ends up in the result
// and nothing reaches the future as an exception.
boost::asio::awaitable<Listing> listing(std::shared_ptr<LocalAgentRunner> runner, AgentConfiguration configuration) {
    Listing result;
    try {
        auto listed = runner->sessions(std::move(configuration));
        result.sessions = co_await std::move(listed);
    } catch (const AgentRuntimeError& error) {
        result.error = error;
    }
    co_return result;
}

// Blocks the test thread on io() until the listing ends. A failure is reported as a test failure
// and gives an empty list; the message after EXPECT_FALSE is only built when the expectation
// fails, that is when error holds a value.
std::vector<AgentSession> list(RunnerHarness& h, AgentConfiguration configuration) {
    Listing result =
        boost::asio::co_spawn(h.io(), listing(h.runnerPointer(), std::move(configuration)), boost::asio::use_future).get();
    EXPECT_FALSE(result.error) << result.error->errorDescription();
    return std::move(result.sessions);
}

// Gives nullopt when the listing succeeds; its sessions are discarded.
std::optional<AgentRuntimeError> listFailure(RunnerHarness& h, AgentConfiguration configuration) {
    return boost::asio::co_spawn(h.io(), listing(h.runnerPointer(), std::move(configuration)), boost::asio::use_future)
        .get()
        .error;
}

// A complete run: the requests in order with their parameters, the events in order, and ids
// that go on counting in the next run.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, CompleteRun) {
    // Notifications the run must handle or pass over: the plan item gives the planning activity,
    // the remote-control status change and the reasoning item add no line, and the two deltas are
    // joined into the completed answer "Hello".
    const auto script = with(opened(), {
                                           line(R"({"method":"item/started","params":{"item":{"type":"plan"}}})"),
                                           delta("Hel"),
                                           line(R"({"method":"remoteControl/status/changed","params":{}})"),
                                           delta("lo"),
                                           line(R"({"method":"item/started","params":{"item":{"type":"reasoning"}}})"),
                                           turnCompleted,
                                       });
    // One configuration serves both the run and the check of the recorded arguments below.
    const AgentConfiguration configuration = codex(h, script);
    // Starts run "run-1" with no session to continue; the last argument is the prompt that becomes
    // the turn's text input.
    auto stream = h.start(configuration, "run-1", std::nullopt, "Summarise the notes");
    const Outcome outcome = h.drain(stream);
    // Traced: "session: thr-1" comes from the thread/start reply, connected follows, then the plan
    // activity, each delta as its own text line, and completed with their concatenation.
    EXPECT_EQ(outcome.transcript(), connecting + "session: thr-1\n" + connected +
                                        "activity: Planning the next steps\ntext: Hel\ntext: lo\ncompleted: Hello\n");
    EXPECT_FALSE(outcome.error);

    const RuntimeJSON record = h.record();
    // The command line the fake recorded must equal what AgentArguments builds for this
    // configuration, and KELO_AGENT_HOST must be "1" in its environment.
    EXPECT_EQ(arguments(record), AgentArguments::codexArguments(configuration));
    EXPECT_EQ(variable(record, "KELO_AGENT_HOST"), "1");

    // Waiting for "input closed" means the runner has finished writing, so the log holds every
    // message before it is read.
    ASSERT_TRUE(h.logHolds("input closed"));
    const auto messages = received(h);
    EXPECT_EQ(methods(messages), (std::vector<std::string>{"initialize", "initialized", "account/read", "config/read",
                                                           "thread/start", "turn/start"}));
    // Expected ids by position: the runner numbers its requests from 1 as strings, and the
    // initialized notification carries none, so its empty entry checks that message is exactly
    // {method: initialized}.
    const std::vector<std::string> ids = {"1", "", "2", "3", "4", "5"};
    // Bounded by both sizes so a short log is not read past its end; the methods check above
    // already reports a wrong count.
    for (std::size_t k = 0; k < messages.size() && k < ids.size(); ++k) {
        if (ids[k].empty()) {
            EXPECT_TRUE(messages[k] == parsed(R"({"method":"initialized"})")) << messages[k].encoded();
        } else {
            EXPECT_TRUE(messages[k]["id"] == RuntimeJSON(ids[k])) << messages[k].encoded();
        }
    }
    const std::string folder = workspace(h);
    // The handshake parameters are fixed and ask for no experimental API.
    EXPECT_TRUE(receivedRequest(messages, "initialize")["params"] ==
                parsed(R"({"clientInfo":{"name":"kelo_macos","title":"Kelo","version":"0.3.0"},"capabilities":{"experimentalApi":false}})"));
    // account/read asks for no token refresh.
    EXPECT_TRUE(receivedRequest(messages, "account/read")["params"] == parsed(R"({"refreshToken":false})"));
    // config/read carries the resolved workspace, not the configured path, and asks for no layers.
    RuntimeJSON::Object configRead;
    configRead["cwd"] = folder;
    configRead["includeLayers"] = false;
    EXPECT_TRUE(receivedRequest(messages, "config/read")["params"] == RuntimeJSON(configRead));

    // The expected thread parameters are built from a copy whose workingDirectory is the resolved
    // folder, the one the runner sends.
    AgentConfiguration checked = configuration;
    checked.workingDirectory = folder;
    const RuntimeJSON thread = receivedRequest(messages, "thread/start")["params"];
    RuntimeJSON::Object expectedThread;
    expectedThread["cwd"] = folder;
    expectedThread["approvalPolicy"] = "on-request";
    expectedThread["approvalsReviewer"] = "user";
    expectedThread["sandbox"] = "read-only";
    // codexConfig is given the config reply's server list with its command dropped; the next
    // assertion shows that the server appears in the thread's config as disabled.
    expectedThread["config"] = AgentArguments::codexConfig(checked, parsed(R"({"mcp_servers":{"github":{}},"model":null})"));
    expectedThread["developerInstructions"] = AgentArguments::instructions(checked);
    EXPECT_TRUE(thread == RuntimeJSON(expectedThread)) << thread.encoded();
    EXPECT_TRUE(thread["config"]["mcp_servers"]["github"] == parsed(R"({"enabled":false})"));

    const RuntimeJSON turn = receivedRequest(messages, "turn/start")["params"];
    RuntimeJSON::Object expectedTurn;
    expectedTurn["threadId"] = "thr-1";
    expectedTurn["input"] = parsed(R"([{"type":"text","text":"Summarise the notes"}])");
    expectedTurn["approvalPolicy"] = "on-request";
    expectedTurn["approvalsReviewer"] = "user";
    expectedTurn["cwd"] = folder;
    // Without file writes the turn's sandbox is read-only with network access off.
    expectedTurn["sandboxPolicy"] = parsed(R"({"type":"readOnly","networkAccess":false})");
    EXPECT_TRUE(turn == RuntimeJSON(expectedTurn)) << turn.encoded();

    // The next run's first request carries the next number.
    auto again = h.start(codex(h, with(opened(), {turnCompleted}), "2"), "run-2");
    EXPECT_EQ(h.drain(again).transcript(), connecting + "session: thr-1\n" + connected + "completed: \n");
    ASSERT_TRUE(h.logHolds("input closed", "2"));
    // Run 1 used ids 1 to 5, so the second run's initialize must be "6": the counter belongs to
    // the runner and carries over from one run to the next.
    EXPECT_TRUE(received(h, "2").front()["id"] == RuntimeJSON("6"));
}

// One row of ThreadRequests: the run's session id and configuration, the thread method the script
// expects, and the expected extra parameters and events.
struct ThreadCase {
    const char* name;
    std::optional<std::string> sessionID;
    AgentContextMode mode = AgentContextMode::dedicated;
    // Becomes the configuration's sourceSessionID, the session to branch from.
    std::optional<std::string> source;
    // Becomes privateSlackContext, which overrides the session ids and the write permission.
    bool privateRun = false;
    // Becomes allowFileWrites; it only takes effect outside a private run.
    bool writes = false;
    std::string method;
    std::string added;  // the members added to the thread parameters, as JSON
    std::string events;  // between "Connecting to Codex" and "completed"
};

// The thread request by the run's context: new, resumed, branched or private.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, ThreadRequests) {
    // Rules shown by the rows: a non-empty session id resumes the thread, even with a source
    // present; an empty id counts as none, so existingSession with a source forks; a fork reports
    // the branched activity instead of connected; a private run always starts an ephemeral thread
    // and reports no session.
    const std::vector<ThreadCase> cases = {
        {"a new thread", std::nullopt, AgentContextMode::dedicated, std::nullopt, false, false, "thread/start", "{}",
         "session: thr-1\n" + connected},
        {"a session to continue", "thr-old", AgentContextMode::dedicated, std::nullopt, false, false, "thread/resume",
         R"({"threadId":"thr-old","excludeTurns":true})", "session: thr-1\n" + connected},
        {"a source session to branch from", std::nullopt, AgentContextMode::existingSession, "thr-src", false, false,
         "thread/fork", R"({"threadId":"thr-src","excludeTurns":true})",
         "session: thr-1\nactivity: Branched the selected session\n"},
        {"an empty session id is none", "", AgentContextMode::existingSession, "thr-src", false, false, "thread/fork",
         R"({"threadId":"thr-src","excludeTurns":true})", "session: thr-1\nactivity: Branched the selected session\n"},
        {"the session id wins over the source", "thr-old", AgentContextMode::existingSession, "thr-src", false, false,
         "thread/resume", R"({"threadId":"thr-old","excludeTurns":true})", "session: thr-1\n" + connected},
        {"private Slack context: ephemeral, no session reported", "thr-old", AgentContextMode::existingSession,
         "thr-src", true, true, "thread/start", R"({"ephemeral":true})", connected},
        {"file writes", std::nullopt, AgentContextMode::dedicated, std::nullopt, false, true, "thread/start", "{}",
         "session: thr-1\n" + connected},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own tag and run token, so its script, record and log files stay
        // separate from the others'.
        const std::string tag = std::to_string(index++);
        // opened(c.method) makes the fake expect this case's thread method in place of
        // thread/start.
        AgentConfiguration configuration = codex(h, with(opened(c.method), {delta("ok"), turnCompleted}), tag);
        configuration.contextMode = c.mode;
        configuration.sourceSessionID = c.source;
        configuration.privateSlackContext = c.privateRun;
        configuration.allowFileWrites = c.writes;
        auto stream = h.start(configuration, "run-" + tag, c.sessionID);
        EXPECT_EQ(h.drain(stream).transcript(), connecting + c.events + "text: ok\ncompleted: ok\n");

        ASSERT_TRUE(h.logHolds("input closed", tag));
        const auto messages = received(h, tag);
        const RuntimeJSON thread = receivedRequest(messages, c.method)["params"];
        // Stops this case if the expected thread request never arrived, printing the log to show
        // what was sent instead.
        ASSERT_TRUE(thread.object()) << h.log(tag);
        // Writes only count outside a private run: the private row asks for them and still expects
        // a read-only sandbox.
        const bool writes = c.writes && !c.privateRun;
        EXPECT_TRUE(thread["sandbox"] == RuntimeJSON(writes ? "workspace-write" : "read-only"));
        EXPECT_TRUE(thread["developerInstructions"] == RuntimeJSON(AgentArguments::instructions(configuration)));
        // In a private run the developer instructions are exactly the fixed private-session text.
        if (c.privateRun) {
            EXPECT_TRUE(thread["developerInstructions"] ==
                        RuntimeJSON(std::string(AgentArguments::slackSessionInstructions)));
        }
        const RuntimeJSON added = parsed(c.added);
        // Every member the row lists must be present with that value.
        for (const auto& [name, value] : *added.object()) {
            EXPECT_TRUE(thread[name] == value) << name << " in " << thread.encoded();
        }
        // Of the three optional members, those the row does not list must be absent, so a new
        // thread carries no threadId and a resumed one is not ephemeral.
        for (const char* absent : {"threadId", "excludeTurns", "ephemeral"}) {
            if (!added.object()->contains(absent)) {
                EXPECT_FALSE(thread.object()->contains(absent)) << absent;
            }
        }
        // The turn's sandboxPolicy follows the thread's sandbox: workspace writes limited to the
        // resolved workspace with network off and /tmp and TMPDIR excluded, or read-only
        // otherwise.
        const RuntimeJSON policy = receivedRequest(messages, "turn/start")["params"]["sandboxPolicy"];
        RuntimeJSON::Object writable;
        writable["type"] = "workspaceWrite";
        writable["writableRoots"] = RuntimeJSON::Array{RuntimeJSON(workspace(h))};
        writable["networkAccess"] = false;
        writable["excludeSlashTmp"] = true;
        writable["excludeTmpdirEnvVar"] = true;
        EXPECT_TRUE(policy == (writes ? RuntimeJSON(writable) : parsed(R"({"type":"readOnly","networkAccess":false})")))
            << policy.encoded();
    }
}

// One row of RequestFailures: the fake's script and the one error the run must end with.
struct FailureCase {
    const char* name;
    std::vector<std::string> script;
    AgentRuntimeError error;
};

// How the answers to the runner's requests end a run that cannot go on: errors mapped,
// ids matched by their integral value only, a request unanswered until its timeout, the
// program gone while a request waits.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, RequestFailures) {
    // Answers "config/read" with `answer`; a run that gets past it fails on a thread without id.
    const auto configAnswer = [](const std::string& answer) {
        // The thread/start reply gives the number 7 as id, which the runner takes as no
        // identifier; so a row that ends with noIdentifier shows that its config/read answer was
        // accepted and the run went on.
        return std::vector<std::string>{"handshake", "expect config/read", answer, "expect thread/start",
                                        R"(reply {"thread":{"id":7}})"};
    };
    const auto noIdentifier = AgentRuntimeError::protocolFailure("Codex did not return a session identifier.");
    // From the rows: an error member wins over a result; a null error counts as none; an error
    // without a usable message gets a fixed text; "log in" in any letter case means notSignedIn; a
    // numeric id equal to the request's string id still matches, and one with a fraction matches
    // nothing, so that request waits for its timeout.
    const std::vector<FailureCase> cases = {
        {"an error with a message", configAnswer(R"(error {"code":-32600,"message":"Invalid request: boom"})"),
         AgentRuntimeError::providerFailure("Invalid request: boom")},
        {"an error naming a sign-in problem", configAnswer(R"(error {"message":"Please Log In again"})"),
         AgentRuntimeError::notSignedIn(AgentProvider::codex)},
        {"an error that is a string", configAnswer(R"(error "boom")"),
         AgentRuntimeError::providerFailure("Codex could not process this request.")},
        {"an error without a message", configAnswer(R"(error {"code":1})"),
         AgentRuntimeError::providerFailure("Codex could not process this request.")},
        {"an error next to a result", configAnswer(line(R"({"id":$ID,"error":{"message":"x"},"result":{}})")),
         AgentRuntimeError::providerFailure("x")},
        {"a null error with a result", configAnswer(line(R"({"id":$ID,"error":null,"result":{}})")), noIdentifier},
        {"neither result nor error", configAnswer(line(R"({"id":$ID})")), noIdentifier},
        {"the id as a number", configAnswer(line(R"({"id":$NUM,"result":{"config":7}})")), noIdentifier},
        {"the program exits while a request waits", {"handshake", "expect config/read", "exit 1"},
         AgentRuntimeError::connectionClosed()},
        {"the thread without an id", with(configAnswer(R"(reply {})"), {}), noIdentifier},
        // Only these wait for the timeout, which is short for them.
        {"a fractional id answers nothing", configAnswer(line(R"({"id":$NUM.5,"result":{}})")),
         AgentRuntimeError::timedOut()},
        {"no answer", {"handshake", "expect config/read"}, AgentRuntimeError::timedOut()},
    };
    // A generous limit first, so that only the two timeout rows can end in timedOut; they come
    // last, so the 300ms limit set for them reaches no other row.
    requestTimeout(h, 30s);
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // requestTimeout makes a new runner, so the check of waiting entries after the loop covers
        // the runner of the last rows.
        if (c.error == AgentRuntimeError::timedOut()) requestTimeout(h, 300ms);
        const std::string tag = std::to_string(index++);
        auto stream = h.start(codex(h, c.script, tag), "run-" + tag);
        const Outcome outcome = h.drain(stream);
        EXPECT_EQ(outcome.transcript(), connecting + errorLine(c.error));
        EXPECT_EQ(outcome.runtimeError(), c.error);
        // Each row must leave no child process, including a program that was ended after a
        // timeout.
        EXPECT_TRUE(eventually([] { return childProcesses().empty(); })) << "the program was not terminated";
    }
    // Nothing may stay in the request tables after the failures.
    EXPECT_EQ(LocalAgentRunnerCodexTestAccess::waiting(h.runner()), 0U);
}

// The sign-in rule on "account/read": only a result that asks for a sign-in and names no
// account stops the run, and before anything else is asked.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, SignInRule) {
    // One row of SignInRule: the account/read result and whether the run counts as signed in.
    struct Case {
        std::string result;
        bool signedIn;
    };
    // Only the first two rows are signed out: the member requiring auth must be the boolean true,
    // and account must be null or absent. An account object, false, the string "true", or a result
    // that is not an object all count as signed in.
    const std::vector<Case> cases = {
        {R"({"account":null,"userId":null,"requiresOpenaiAuth":true,"workspaceRouting":null})", false},
        {R"({"requiresOpenaiAuth":true})", false},
        {R"({"account":{"type":"chatgpt","email":"a@b.c"},"requiresOpenaiAuth":true})", true},
        {R"({"account":null,"requiresOpenaiAuth":"true"})", true},
        {R"({"account":null,"requiresOpenaiAuth":false})", true},
        {R"({"account":null})", true},
        {R"({})", true},
        {R"([])", true},
        {R"(null)", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        const std::string tag = std::to_string(index++);
        // The handshake is written out by hand so the account/read answer can vary; a signed-in
        // run then fails on a thread without id, which tells it apart from notSignedIn.
        const std::vector<std::string> script = {
            "expect initialize", R"(reply {})", "expect account/read", "reply " + c.result, "expect config/read",
            R"(reply {})",       "expect thread/start", R"(reply {"thread":{}})"};
        auto stream = h.start(codex(h, script, tag), "run-" + tag);
        const Outcome outcome = h.drain(stream);
        EXPECT_EQ(outcome.runtimeError(),
                  c.signedIn ? AgentRuntimeError::protocolFailure("Codex did not return a session identifier.")
                             : AgentRuntimeError::notSignedIn(AgentProvider::codex));
        EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
        const auto asked = methods(received(h, tag));
        // config/read is sent only after the account check passed, so its presence in the log must
        // match signedIn.
        EXPECT_EQ(std::find(asked.begin(), asked.end(), "config/read") != asked.end(), c.signedIn);
    }
}

// A response that comes after its request timed out finds nothing and is dropped; the next
// request gets its own answer, and nothing is left waiting.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, LateResponseDropped) {
    // Set directly, without a new runner, before the first run starts; test/slow times out after
    // this second.
    h.settings.codexRequestTimeout = 1s;
    // The run's own requests are "1" to "5": the slow one is "6", the next one "7".
    const auto script = with(opened(), {
                                           "expect test/slow",
                                           "await test/next",
                                           R"(reply {"late":true})",
                                           line(R"({"id":"7","result":{"next":true}})"),
                                       });
    // The script's run requests take ids 1 to 5, so the two test requests below are 6 and 7.
    auto stream = h.start(codex(h, script), "run-1");
    Outcome outcome;
    // Waits until the turn is open, so the test's requests go to a connected, current run-1.
    ASSERT_TRUE(h.nextMatching(stream, outcome, "activity: Agent connected"));

    // The fake holds test/slow until it sees test/next, so this one times out.
    EXPECT_EQ(LocalAgentRunnerCodexTestAccess::request(h.runner(), "test/slow", "run-1").error,
              AgentRuntimeError::timedOut());
    // Answered only after the late answer to "6" has come: that one must complete nothing.
    const RequestAnswer next = LocalAgentRunnerCodexTestAccess::request(h.runner(), "test/next", "run-1");
    // The fake sends the late reply to 6 first and the reply to 7 next; the runner must drop the
    // first, whose entry went at its timeout, and give test/next its own result.
    EXPECT_FALSE(next.error);
    EXPECT_TRUE(next.result == parsed(R"({"next":true})")) << next.result.encoded();
    // Zero shows that the timeout removed both the pending reply and its timer, and that the
    // answer to 7 removed its own.
    EXPECT_EQ(LocalAgentRunnerCodexTestAccess::waiting(h.runner()), 0U);

    // A request of a run that is not the current one is refused without being written.
    const auto refused = [&](const std::string& run) {
        // Each refused request must end as interrupted.
        EXPECT_EQ(LocalAgentRunnerCodexTestAccess::request(h.runner(), "test/other", run).error,
                  AgentRuntimeError::interrupted())
            << run;
    };
    // run-0 never ran, so its request is refused while run-1 is current.
    refused("run-0");
    h.cancel("run-1");
    outcome = h.drain(stream, outcome);
    // After the cancel and the drain, run-1 is no longer current either, so its request is refused
    // too.
    refused("run-1");
    ASSERT_TRUE(h.logHolds("input closed"));
    const auto asked = methods(received(h));
    // Neither refused request was written: the fake never saw test/other.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "test/other"), 0);
}

/// The pid that the fake logged for the command it spawned; 0 when there is none.
pid_t spawned(RunnerHarness& h, const std::string& tag = "") {
    std::istringstream log(h.log(tag));
    for (std::string entry; std::getline(log, entry);) {
        // The pid follows "spawned " and its eight characters; stoi throws if the rest does not
        // start with a number, and the first such line wins when a script spawns twice.
        if (entry.starts_with("spawned ")) return std::stoi(entry.substr(8));
    }
    return 0;
}

// A cancel during a turn sends exactly one "turn/interrupt" with both ids and no signal;
// before the turn is known the program gets SIGINT instead. What a command of the turn
// left running goes with the run.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, CancelDuringTurn) {
    // The fake starts a long sleep as a command of the turn, then sends the delta that tells the
    // test the turn is under way.
    auto stream = h.start(codex(h, with(opened(), {"spawn exec sleep 60", delta("ready")})), "run-1");
    Outcome outcome;
    ASSERT_TRUE(h.nextMatching(stream, outcome, "text: ready"));
    const pid_t job = spawned(h);
    ASSERT_GT(job, 0) << h.log();
    h.cancel("run-1");
    outcome = h.drain(stream, outcome);
    EXPECT_EQ(outcome.runtimeError(), AgentRuntimeError::interrupted());
    ASSERT_TRUE(h.logHolds("input closed"));
    // The sleep must end with the run although it is not the program itself.
    EXPECT_TRUE(eventually([&] { return processEnded(job); })) << "the command's job still runs";
    EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
    const std::string log = h.log();
    // No "signal" line at all: the program was asked through turn/interrupt and never signalled.
    EXPECT_EQ(log.find("signal"), std::string::npos) << log;
    std::vector<RuntimeJSON> interrupts;
    for (const auto& message : received(h)) {
        if (message["method"] == RuntimeJSON("turn/interrupt")) interrupts.push_back(message);
    }
    ASSERT_EQ(interrupts.size(), 1U) << log;
    EXPECT_TRUE(interrupts[0]["params"] == parsed(R"({"threadId":"thr-1","turnId":"turn-1"})"));
    const std::string* id = interrupts[0]["id"].string();
    ASSERT_TRUE(id);
    // The interrupt's id is "cancel-" followed by 36 more characters, unlike the numeric strings
    // of the run's other requests.
    EXPECT_TRUE(id->starts_with("cancel-") && id->size() == 7 + 36) << *id;

    // No turn yet: a signal.
    auto early = h.start(codex(h, {"handshake", "expect config/read"}, "2"), "run-2");
    Outcome second;
    ASSERT_TRUE(h.nextMatching(early, second, "activity: Connecting to Codex"));
    // Waiting for config/read in the log makes the cancel land after the handshake, before any
    // thread or turn exists.
    ASSERT_TRUE(h.logHolds("config/read", "2"));
    h.cancel("run-2");
    second = h.drain(early, second);
    EXPECT_EQ(second.runtimeError(), AgentRuntimeError::interrupted());
    // With no turn id there is nothing to interrupt, so the program gets SIGINT and no
    // turn/interrupt is written.
    EXPECT_TRUE(h.logHolds("signal INT", "2"));
    EXPECT_EQ(h.log("2").find("turn/interrupt"), std::string::npos);
}

// A turn that Codex ends itself, completed or failed, leaves what its commands started
// running; only Codex is terminated if it lingers.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, TurnEndedByCodexLeavesItsJobs) {
    struct Case {
        const char* name;
        std::string last;
        std::optional<AgentRuntimeError> error;
    };
    // The ways Codex ends the turn by itself: status completed, failed with a message, an error
    // notification without a retry, and status interrupted, each with its own outcome.
    const std::vector<Case> cases = {
        {"completed", turnCompleted, std::nullopt},
        {"failed", line(R"({"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"failed","error":{"message":"Quota exceeded"}}}})"),
         AgentRuntimeError::providerFailure("Quota exceeded")},
        {"an error without a retry", line(R"({"method":"error","params":{"willRetry":false,"error":{"message":"Quota exceeded"}}})"),
         AgentRuntimeError::providerFailure("Quota exceeded")},
        {"interrupted", line(R"({"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"interrupted"}}})"),
         AgentRuntimeError::interrupted()},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(index++);
        // The job's output goes to /dev/null, so it does not keep the program's output open after
        // the turn ends.
        auto stream = h.start(codex(h, with(opened(), {"spawn exec sleep 60 >/dev/null 2>&1", c.last}), tag),
                              "run-" + tag);
        const Outcome outcome = h.drain(stream);
        EXPECT_EQ(outcome.runtimeError(), c.error) << outcome.transcript();
        const pid_t job = spawned(h, tag);
        ASSERT_GT(job, 0) << h.log(tag);
        // Past the time Codex, and its group, would have been given.
        std::this_thread::sleep_for(6 * h.settings.terminationGrace);
        EXPECT_FALSE(processEnded(job)) << "the command's job was ended";
        ::kill(job, SIGKILL);
        EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
    }
}

// A run that the runner ends takes what Codex started along, also when Codex has already
// exited: its output ending, or its request timing out while the job holds the output.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, RunEndedByTheRunnerEndsTheJobsOfAnExitedCodex) {
    // Long enough for the first case's output to end first, also on a loaded machine.
    h.settings.codexRequestTimeout = 3s;
    struct Case {
        const char* name;
        std::string job;
        AgentRuntimeError error;
    };
    // In the first row the job's output is redirected, so the program's exit closes its output and
    // the run ends with connectionClosed. In the second the job keeps the output open after the
    // exit, so the first request waits until the timeout.
    const std::vector<Case> cases = {
        {"the output ends", "spawn exec sleep 60 >/dev/null 2>&1", AgentRuntimeError::connectionClosed()},
        {"the job holds the output", "spawn exec sleep 60", AgentRuntimeError::timedOut()},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(index++);
        // No handshake: the fake spawns the job and exits before it answers anything.
        auto stream = h.start(codex(h, {c.job, "exit 0"}, tag), "run-" + tag);
        const Outcome outcome = h.drain(stream);
        EXPECT_EQ(outcome.runtimeError(), c.error) << outcome.transcript();
        const pid_t job = spawned(h, tag);
        ASSERT_GT(job, 0) << h.log(tag);
        // Ten seconds, since the second row first waits out the three-second request timeout.
        EXPECT_TRUE(eventually([&] { return processEnded(job); }, 10s)) << "the command's job still runs";
        EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
    }
}

/// The script up to an opened thread, after which the fake stops reading: the runner's
/// "turn/start", made long by the prompt, then waits behind a full pipe.
std::vector<std::string> openedThenDeaf() {
    // The config reply names no MCP servers. Lines that callers append after pause-input are still
    // written by the fake while the runner's turn/start waits.
    return {
        "handshake",
        "expect config/read",
        R"(reply {"config":{}})",
        "expect thread/start",
        R"(reply {"thread":{"id":"thr-1"}})",
        "pause-input",
    };
}

// 2^20 bytes of prompt, so that turn/start fills the pipe while the fake is not reading.
const std::string longPrompt(std::size_t{1} << 20, 'p');

// An answer that has to wait for Codex to read its input keeps its approval on screen: one
// that arrives meanwhile is shown once, after the answer's activity.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, ApprovalShownOnceAfterItsAnswer) {
    // The test creates these two files to release the script's wait-file steps, which orders the
    // fake's messages against the test's own steps.
    const std::string answered = h.dir + "/answered";
    const std::string reading = h.dir + "/reading";
    // Order: approval A while turn/start is stuck; the fake waits for "answered", sends approval
    // B, waits for "reading", then reads again, answers turn/start, waits for the reply to 8 and
    // completes the turn.
    const auto script = with(openedThenDeaf(), {
                                                   line(R"({"id":7,"method":"item/commandExecution/requestApproval","params":{"command":"A"}})"),
                                                   "wait-file " + answered,
                                                   line(R"({"id":8,"method":"item/commandExecution/requestApproval","params":{"command":"B"}})"),
                                                   "wait-file " + reading,
                                                   "resume-input",
                                                   "expect turn/start",
                                                   R"(reply {"turn":{"id":"turn-1"}})",
                                                   R"(await {"id":8,"result")",
                                                   turnCompleted,
                                               });
    auto stream = h.start(codex(h, script), "run-1", std::nullopt, longPrompt);
    Outcome outcome;
    // The first approval shown is A.
    const auto first = h.nextMatching(stream, outcome, "approval: ");
    ASSERT_TRUE(first);
    auto self = h.runnerPointer();
    // The reply to A has to be written behind the stuck turn/start, so this coroutine cannot
    // finish yet.
    auto answering = boost::asio::co_spawn(h.io(), self->resolveApproval(first->approvalRequest()->id, true),
                                           boost::asio::use_future);
    // The answer waits for its write; then B arrives while nothing is queued.
    ASSERT_TRUE(eventually([&] { return LocalAgentRunnerTestAccess::approvalOrder(h.runner()).empty(); }));
    // Lets the fake send B.
    std::ofstream(answered).put('x');
    // B is now the only approval queued.
    ASSERT_TRUE(eventually([&] { return LocalAgentRunnerTestAccess::approvalOrder(h.runner()).size() == 1; }));
    // Lets the fake read again; turn/start and A's reply are then written, and the answering
    // coroutine can end.
    std::ofstream(reading).put('x');
    answering.get();

    // B is shown once, after A's approved activity.
    const auto second = h.nextMatching(stream, outcome, "approval: ");
    ASSERT_TRUE(second);
    h.resolve(second->approvalRequest()->id, true);
    outcome = h.drain(stream, outcome);
    // A may come before the thread's events: both arrive while "turn/start" is written.
    const std::string transcript = outcome.transcript();
    EXPECT_NE(transcript.find("session: thr-1\n" + connected), std::string::npos) << transcript;
    // In both accepted orders each approval appears once, B and its activity come after A's, and
    // the run completes with no text.
    EXPECT_TRUE(transcript.ends_with(connected +
                                     "approval: A\n"
                                     "activity: Action approved\n"
                                     "approval: B\n"
                                     "activity: Action approved\n"
                                     "completed: \n") ||
                transcript.ends_with("approval: A\n"
                                     "session: thr-1\n" +
                                     connected +
                                     "activity: Action approved\n"
                                     "approval: B\n"
                                     "activity: Action approved\n"
                                     "completed: \n"))
        << transcript;
}

// A cancel whose "turn/interrupt" Codex does not read within the grace period terminates
// the program instead of waiting for it.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, CancelOfACodexThatDoesNotRead) {
    // The fake stops reading, announces turn-1, asks for an approval and holds, so the runner's
    // turn/interrupt can never be read.
    const auto script = with(openedThenDeaf(), {
                                                   line(R"({"method":"turn/started","params":{"turn":{"id":"turn-1"}}})"),
                                                   line(R"({"id":9,"method":"item/commandExecution/requestApproval","params":{"command":"ls"}})"),
                                                   "hold",
                                               });
    auto stream = h.start(codex(h, script), "run-1", std::nullopt, longPrompt);
    Outcome outcome;
    ASSERT_TRUE(h.nextMatching(stream, outcome, "approval: ls"));  // the turn is known by now
    auto self = h.runnerPointer();
    // cancel() itself is awaited here: it must return in bounded time instead of waiting for the
    // write.
    auto cancelled = boost::asio::co_spawn(h.io(), self->cancel(), boost::asio::use_future);
    // After ten seconds the test kills every child itself, so that get() below can return and the
    // failure is reported.
    if (cancelled.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "cancel() did not return";
        for (const pid_t child : childProcesses()) ::kill(child, SIGKILL);
    }
    cancelled.get();
    outcome = h.drain(stream, outcome);
    EXPECT_EQ(outcome.runtimeError(), AgentRuntimeError::interrupted());
    // The program was ended with SIGTERM.
    EXPECT_TRUE(h.logHolds("signal TERM"));
    EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
}

// The program's output ending before "turn/completed" ends the run with connectionClosed;
// a "turn/completed" after the end changes nothing.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, OutputEndsBeforeTurnCompleted) {
    // The fake exits after one delta without turn/completed, so the partial text never becomes a
    // completed answer.
    auto stream = h.start(codex(h, with(opened(), {delta("partial"), "exit 0"})), "run-1");
    const Outcome outcome = h.drain(stream);
    EXPECT_EQ(outcome.transcript(),
              connecting + "session: thr-1\n" + connected + "text: partial\n" + errorLine(AgentRuntimeError::connectionClosed()));

    // After the first turn/completed, a second one and an error notification must add nothing to
    // the transcript.
    auto twice = h.start(codex(h, with(opened(), {delta("a"), turnCompleted, turnCompleted,
                                                  line(R"({"method":"error","params":{"willRetry":false}})")}),
                               "2"),
                         "run-2");
    const Outcome done = h.drain(twice);
    EXPECT_EQ(done.transcript(), connecting + "session: thr-1\n" + connected + "text: a\ncompleted: a\n");
}

// One row of ApprovalsAnswered: the request as Codex sends it, the user's choice, and what the
// approval and the reply must hold.
struct ApprovalCase {
    const char* name;
    std::string id;  // as JSON
    std::string method;
    std::string params;
    bool allow;
    // The request's id as it appears in the approval id after the run token and a colon; string
    // ids lose their quotes.
    std::string idText;
    std::string summary;
    bool canAllow;
    // The reply's result that the fake must receive, as JSON.
    std::string result;
    // The activity that must directly precede completed.
    std::string activity;
};

// Approvals from Codex: queued with the run token and the request's id, shown with their
// summaries, and answered with the method's own reply form and the id as received.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, ApprovalsAnswered) {
    // 600 characters of command, of which the expected summary keeps the first 500.
    const std::string longCommand(600, 'c');
    // The permissions and elicitation rows can only be declined: canAllow is false, and although
    // they answer with allow true, the reply declines and the activity is "Action declined". Each
    // method answers with its own reply form.
    const std::vector<ApprovalCase> cases = {
        {"a command, allowed", "7", "item/commandExecution/requestApproval",
         R"({"threadId":"thr-1","turnId":"turn-1","itemId":"i1","command":")" + longCommand + R"(","cwd":"/w"})", true,
         "7", std::string(500, 'c'), true, R"({"decision":"accept"})", "Action approved"},
        {"a command without parameters, declined", R"("c-1")", "item/commandExecution/requestApproval", "{}", false,
         "c-1", "Allow this command?", true, R"({"decision":"decline"})", "Action declined"},
        {"a reason only", "8", "item/commandExecution/requestApproval", R"({"reason":"needs the network"})", true,
         "8", "needs the network", true, R"({"decision":"accept"})", "Action approved"},
        {"file changes under a root", R"("f-1")", "item/fileChange/requestApproval", R"({"grantRoot":"/srv/data"})",
         false, "f-1", "Allow file changes in /srv/data?", true, R"({"decision":"decline"})", "Action declined"},
        {"file changes without parameters", "9", "item/fileChange/requestApproval", "null", true, "9",
         "Allow the proposed file changes?", true, R"({"decision":"accept"})", "Action approved"},
        {"broader permissions can only be declined", "10", "item/permissions/requestApproval",
         R"({"permissions":{"network":true}})", true, "10",
         "This request needs broader filesystem or network permissions. Change Agent settings and retry; Kelo cannot "
         "grant this escalation during a running request.",
         false, R"({"permissions":{},"scope":"turn"})", "Action declined"},
        {"an elicitation can only be declined", R"("e-1")", "mcpServer/elicitation/request", R"({"serverName":"x"})",
         true, "e-1",
         "A connected tool needs interactive setup that Kelo cannot approve here. Reconnect it in Settings and retry.",
         false, R"({"action":"decline","content":null})", "Action declined"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(index++);
        // Fixed text ending in the tag, so every case's run token, and so its approval ids, is
        // unique.
        const std::string token = "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F" + tag;
        const auto script = with(opened(), {
                                               line(R"({"id":)" + c.id + R"(,"method":")" + c.method +
                                                    R"(","params":)" + c.params + "}"),
                                               R"(await {"id":)" + c.id + R"(,"result")",
                                               turnCompleted,
                                           });
        auto stream = h.start(codex(h, script, tag), token);
        Outcome outcome;
        const auto shown = h.nextMatching(stream, outcome, "approval: ");
        ASSERT_TRUE(shown);
        const AgentApproval approval = *shown->approvalRequest();
        // The approval id joins the run token and the request's id.
        EXPECT_EQ(approval.id, token + ":" + c.idText);
        EXPECT_EQ(approval.summary, c.summary);
        EXPECT_EQ(approval.canAllow, c.canAllow);
        h.resolve(approval.id, c.allow);
        outcome = h.drain(stream, outcome);
        EXPECT_FALSE(outcome.error) << outcome.transcript();
        // The next-to-last event is the answer's activity; the last is completed.
        EXPECT_EQ(describe(outcome.events.at(outcome.events.size() - 2)), "activity: " + c.activity);

        ASSERT_TRUE(h.logHolds("input closed", tag));
        std::vector<RuntimeJSON> replies;
        for (const auto& message : received(h, tag)) {
            // Messages without a method are the runner's replies to the fake's requests; there
            // must be exactly one, to this approval.
            if (!message.object()->contains("method")) replies.push_back(message);
        }
        ASSERT_EQ(replies.size(), 1U) << h.log(tag);
        RuntimeJSON::Object expected;
        // The reply carries the id as received, number or string.
        expected["id"] = parsed(c.id);
        expected["result"] = parsed(c.result);
        EXPECT_TRUE(replies[0] == RuntimeJSON(expected)) << replies[0].encoded();
    }
}

// Requests the runner answers itself: user input with empty answers and an activity, an
// unknown method with -32601; the same method without an id is a notification and ignored.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, RequestsAnsweredAtOnce) {
    // The unknown method without an id is a notification and gets no reply; the token refresh
    // request is answered as unsupported too.
    const auto script =
        with(opened(), {
                           line(R"({"id":"u-1","method":"item/tool/requestUserInput","params":{"questions":[]}})"),
                           line(R"({"method":"item/unknown/request","params":{}})"),
                           line(R"({"id":"x-1","method":"item/unknown/request","params":{}})"),
                           line(R"({"id":12,"method":"account/chatgptAuthTokens/refresh"})"),
                           R"(await "id":12})",
                           turnCompleted,
                       });
    auto stream = h.start(codex(h, script), "run-1");
    // Only the user-input request adds a transcript line; the unsupported requests are answered
    // without any event.
    EXPECT_EQ(h.drain(stream).transcript(),
              connecting + "session: thr-1\n" + connected +
                  "activity: The agent needs more information. Reply in the conversation.\ncompleted: \n");
    ASSERT_TRUE(h.logHolds("input closed"));
    std::vector<RuntimeJSON> replies;
    for (const auto& message : received(h)) {
        if (!message.object()->contains("method")) replies.push_back(message);
    }
    const std::string unsupported = R"({"code":-32601,"message":"This request is not supported by Kelo."})";
    // Replies in the order of the requests: empty answers for the user input, -32601 for the
    // unknown method and for the refresh.
    const std::vector<RuntimeJSON> expected = {
        parsed(R"({"id":"u-1","result":{"answers":{}}})"),
        parsed(R"({"id":"x-1","error":)" + unsupported + "}"),
        parsed(R"({"id":12,"error":)" + unsupported + "}"),
    };
    ASSERT_EQ(replies.size(), expected.size()) << h.log();
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_TRUE(replies[k] == expected[k]) << replies[k].encoded();
}

// One row of Notifications: the lines the fake sends after the turn opens and the transcript lines
// they must give.
struct NotificationCase {
    const char* name;
    std::vector<std::string> lines;
    std::string events;  // after "Agent connected"
};

// Codex's notifications during a turn, and how the turn ends.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, Notifications) {
    // status and error are pasted as JSON text, so callers pass a quoted string or null.
    const auto completedWith = [](const std::string& status, const std::string& error) {
        return line(R"({"method":"turn/completed","params":{"turn":{"id":"turn-1","status":)" + status +
                    R"(,"error":)" + error + "}}}");
    };
    // type is JSON text too; passing 7 checks a type that is not a string.
    const auto started = [](const std::string& type) {
        return line(R"({"method":"item/started","params":{"item":{"id":"i","type":)" + type + "}}}");
    };
    // From the rows: item types give fixed activities, while reasoning, a numeric type or a start
    // without an item give nothing; a completed agent message replaces the joined deltas as the
    // answer; non-string deltas, lines that are not objects, unparsable text and a reply to an
    // unknown id are ignored, while a delta with a fractional id is still read; only willRetry
    // true keeps the run going.
    const std::vector<NotificationCase> cases = {
        {"item activities",
         {started(R"("commandExecution")"), started(R"("fileChange")"), started(R"("mcpToolCall")"),
          started(R"("webSearch")"), started(R"("plan")"), started(R"("reasoning")"), started("7"),
          line(R"({"method":"item/started","params":{}})"), turnCompleted},
         "activity: Running a permitted command\nactivity: Preparing file changes\n"
         "activity: Working with a connected tool\nactivity: Looking up information\n"
         "activity: Planning the next steps\ncompleted: \n"},
        {"a completed agent message is the answer",
         {delta("Hel"), delta("lo"),
          line(R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"Hello there"}}})"),
          line(R"({"method":"item/completed","params":{"item":{"type":"reasoning","text":"hm"}}})"), turnCompleted},
         "text: Hel\ntext: lo\ncompleted: Hello there\n"},
        {"deltas that are not text, and messages that are no requests",
         {line(R"({"method":"item/agentMessage/delta","params":{"delta":7}})"),
          line(R"({"id":1.5,"method":"item/agentMessage/delta","params":{"delta":"x"}})"), line("{}"), line("[1]"),
          line("not json"), line(R"({"id":"99","result":{}})"), turnCompleted},
         "text: x\ncompleted: x\n"},
        {"an error with a retry", {line(R"({"method":"error","params":{"willRetry":true,"error":{"message":"x"}}})"),
                                   turnCompleted},
         "activity: Codex is reconnecting\ncompleted: \n"},
        {"an error without a retry or a message", {line(R"({"method":"error","params":{"willRetry":false}})")},
         errorLine(AgentRuntimeError::providerFailure("Codex encountered an error."))},
        {"an error naming a sign-in problem",
         {line(R"({"method":"error","params":{"error":{"message":"401 Unauthorized"},"willRetry":"yes"}})")},
         errorLine(AgentRuntimeError::notSignedIn(AgentProvider::codex))},
        {"an interrupted turn", {completedWith(R"("interrupted")", "null")},
         errorLine(AgentRuntimeError::interrupted())},
        {"a failed turn naming a sign-in problem",
         {completedWith(R"("failed")", R"({"message":"Your session ended: PLEASE LOG IN"})")},
         errorLine(AgentRuntimeError::notSignedIn(AgentProvider::codex))},
        {"a failed turn with a message", {completedWith(R"("failed")", R"({"message":"Quota exceeded"})")},
         errorLine(AgentRuntimeError::providerFailure("Quota exceeded"))},
        {"a turn without a status", {line(R"({"method":"turn/completed","params":{"turn":{"id":"turn-1"}}})")},
         errorLine(AgentRuntimeError::providerFailure("Codex did not finish this request."))},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(index++);
        auto stream = h.start(codex(h, with(opened(), c.lines), tag), "run-" + tag);
        // Every row starts from opened(), so only the events after connected differ.
        EXPECT_EQ(h.drain(stream).transcript(), connecting + "session: thr-1\n" + connected + c.events);
        EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
    }
}

// The listing: its request, the shaping of odd elements, and a runner left idle.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, SessionListing) {
    // 200 characters, of which the title keeps 160.
    const std::string longName(200, 'n');
    // 159 letters, then a letter with a combining accent: 160 characters, cut after the accent.
    const std::string combined = std::string(159, 'a') + "e\u0301" + "zz";
    // Odd elements: one with a numeric id, a string and an empty object are dropped; t1's empty
    // name is kept over its preview; t2 has no name and takes its preview and its own cwd; t3's
    // non-string name becomes "Untitled session"; the others take the resolved workspace as cwd.
    const std::string data = R"({"data":[{"id":"t1","name":"","preview":"p"},{"id":7},"x",{},)"
                             R"({"id":"t2","preview":"p2","cwd":"/w"},{"id":"t3","name":5},)"
                             R"({"id":"t4","name":")" + longName + R"("},{"id":"t5","name":")" + combined +
                             R"("}],"nextCursor":null})";
    const auto configuration = codex(h, {"handshake", "expect thread/list", "reply " + data});
    const std::vector<AgentSession> sessions = list(h, configuration);
    const std::string folder = workspace(h);
    const std::vector<AgentSession> expected = {
        {"t1", "", folder},
        {"t2", "p2", "/w"},
        {"t3", "Untitled session", folder},
        {"t4", std::string(160, 'n'), folder},
        {"t5", std::string(159, 'a') + "e\u0301", folder},
    };
    EXPECT_EQ(sessions, expected);
    // Counted in characters, not bytes: the accented e is two code points that count as one, so
    // the cut keeps it whole.
    EXPECT_EQ(platform::characterCount(sessions.back().title), 160U);

    ASSERT_TRUE(h.logHolds("input closed"));
    const auto messages = received(h);
    // A listing sends no config/read and no thread request, only thread/list after the handshake.
    EXPECT_EQ(methods(messages), (std::vector<std::string>{"initialize", "initialized", "account/read", "thread/list"}));
    // Fifty sessions at most, for the resolved workspace, of the current account only.
    RuntimeJSON::Object params;
    params["limit"] = 50;
    params["cwd"] = folder;
    params["currentAccountOnly"] = true;
    EXPECT_TRUE(receivedRequest(messages, "thread/list")["params"] == RuntimeJSON(params));
    EXPECT_EQ(arguments(h.record()), AgentArguments::codexArguments(configuration));
    EXPECT_TRUE(eventually([&] { return LocalAgentRunnerTestAccess::idle(h.runner()); }));

    // Results without elements give no sessions; the first is Codex 0.177.3's in a fresh home.
    for (const char* answer : {R"({"data":[],"readStates":{},"nextCursor":null,"backwardsCursor":null})",
                               R"({"data":{}})", R"([])", R"(null)"}) {
        // Only the returned list is checked here, so the four calls share one tag.
        EXPECT_TRUE(list(h, codex(h, {"handshake", "expect thread/list", std::string("reply ") + answer}, "empty")).empty())
            << answer;
    }
}

// A listing that cannot finish throws, and leaves the runner idle for the next one.
KELO_RUNNER_TEST(LocalAgentRunnerCodexTest, LocalAgentRunnerCodexThreaded, SessionListingFailures) {
    requestTimeout(h, 30s);
    // Sign-in stops the listing before thread/list; an error answer gives its message; the
    // program's exit gives connectionClosed; no answer times out, which is the last row, under the
    // short limit.
    const std::vector<std::pair<std::vector<std::string>, AgentRuntimeError>> cases = {
        {{"expect initialize", "reply {}", "expect account/read", R"(reply {"account":null,"requiresOpenaiAuth":true})"},
         AgentRuntimeError::notSignedIn(AgentProvider::codex)},
        {{"handshake", "expect thread/list", R"(error {"message":"thread store unavailable"})"},
         AgentRuntimeError::providerFailure("thread store unavailable")},
        {{"handshake", "expect thread/list", "exit 2"}, AgentRuntimeError::connectionClosed()},
        {{"handshake", "expect thread/list"}, AgentRuntimeError::timedOut()},
    };
    int index = 0;
    for (const auto& [script, error] : cases) {
        if (error == AgentRuntimeError::timedOut()) requestTimeout(h, 300ms);
        const std::string tag = std::to_string(index++);
        EXPECT_EQ(listFailure(h, codex(h, script, tag)), error);
        // The runner must be idle after each failure, or the next row would be refused as
        // alreadyRunning.
        EXPECT_TRUE(eventually([&] { return LocalAgentRunnerTestAccess::idle(h.runner()); }));
        EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
    }

    // Back to a generous limit, so the held listing below is not ended by a timeout before the
    // cancel.
    requestTimeout(h, 30s);

    // Claude Code has no listing: nothing is started, but the configuration is still checked.
    AgentConfiguration claude = h.fake(h.script({}));
    EXPECT_TRUE(list(h, claude).empty());
    EXPECT_TRUE(childProcesses().empty());
    claude.executablePath = h.dir + "/missing";
    // With a path that does not exist, the listing fails with executableMissing for that provider.
    EXPECT_EQ(listFailure(h, claude), AgentRuntimeError::executableMissing(AgentProvider::claude));

    // A listing occupies the runner: a run or another listing is refused, a cancel ends it.
    auto pending = boost::asio::co_spawn(
        h.io(), listing(h.runnerPointer(), codex(h, {"handshake", "expect thread/list", "hold"}, "busy")),
        boost::asio::use_future);
    // Waiting for thread/list in the busy log makes sure the listing holds the runner before the
    // calls below.
    ASSERT_TRUE(h.logHolds("thread/list", "busy"));
    // The scripts here are empty, since neither call gets as far as starting its program.
    EXPECT_EQ(listFailure(h, codex(h, {}, "other")), AgentRuntimeError::alreadyRunning());
    EXPECT_EQ(h.startFailure(codex(h, {}, "run"), "run-1"),
              "error: " + AgentRuntimeError::alreadyRunning().errorDescription());
    // h.cancel() without arguments ends the listing; the program gets SIGINT, as it does before
    // any turn exists.
    h.cancel();
    // The held listing ends as interrupted.
    EXPECT_EQ(pending.get().error, AgentRuntimeError::interrupted());
    EXPECT_TRUE(h.logHolds("signal INT", "busy"));
    EXPECT_TRUE(eventually([&] { return LocalAgentRunnerTestAccess::idle(h.runner()); }));
}

}  // namespace
}  // namespace kelo
