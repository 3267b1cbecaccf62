// The approval queue: requests posted by the fake program to the run's "/approve" endpoint, as
// the tool server's approval tool posts them, and answered through resolveApproval.
#include "runtime/LocalAgentRunnerTest.hpp"

#include <regex>

namespace kelo {
namespace {

using namespace test;
namespace asio = boost::asio;

class LocalAgentRunnerApprovalsTest : public RunnerHarness {
public:
    LocalAgentRunnerApprovalsTest() : RunnerHarness(1) {}
};

class LocalAgentRunnerApprovalsThreaded : public RunnerHarness {
public:
    LocalAgentRunnerApprovalsThreaded() : RunnerHarness(4) {}
};

const std::string allowBody = R"({"behavior":"allow"})";
const std::string denyBody = R"({"behavior":"deny"})";
const std::string done = line(R"({"type":"result","subtype":"success","result":"ok"})");

std::string bash(const std::string& command) {
    return R"({"tool_name":"Bash","input":{"command":")" + command + R"("}})";
}

/// A configuration with the tool server, so that the run serves "/approve".
AgentConfiguration withToolServer(AgentConfiguration configuration) {
    configuration.mcpExecutablePath = KELO_MCP_PATH;
    return configuration;
}

/// The id of the approval event `event`.
std::string idOf(const std::optional<AgentEvent>& event) {
    return event && event->approvalRequest() ? event->approvalRequest()->id : std::string();
}

/// The decision handed to a queued request, once it has one.
std::optional<bool> decisionOf(RunnerHarness& h, const platform::OneShot<bool>& decision) {
    auto future = asio::co_spawn(h.io(), decision.value(), asio::use_future);
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Three requests A, B, C: only the first is on screen; answering one waiting behind it
// changes nothing on screen, answering the one on screen shows the next; each program
// request gets the answer given to it.
KELO_RUNNER_TEST(LocalAgentRunnerApprovalsTest, LocalAgentRunnerApprovalsThreaded, OneOnScreenInArrivalOrder) {
    auto stream = h.start(withToolServer(h.fake(h.script({
        "approve-async A " + bash("make A"),
        "approve-async B " + bash("make B"),
        "approve-async C " + bash("make C"),
        "join",
        done,
        "exit 0",
    }))));
    Outcome outcome;
    const auto first = h.nextMatching(stream, outcome, "approval: ");
    ASSERT_TRUE(first);
    std::vector<std::string> order;
    ASSERT_TRUE(eventually([&] {
        order = LocalAgentRunnerTestAccess::approvalOrder(h.runner());
        return order.size() == 3;
    }));
    ASSERT_EQ(order[0], idOf(first));
    std::vector<std::string> summaries;
    for (const auto& id : order) summaries.push_back(LocalAgentRunnerTestAccess::summary(h.runner(), id));
    const auto tag = [&](int k) { return summaries[static_cast<std::size_t>(k)].substr(std::string("Bash: make ").size()); };

    h.resolve(order[1], true);  // waiting behind: no new approval on screen
    auto event = h.next(stream, outcome);
    ASSERT_TRUE(event);
    EXPECT_EQ(describe(*event), "activity: Action approved");
    h.resolve(order[0], false);  // on screen: the next waiting one comes up
    event = h.next(stream, outcome);
    ASSERT_TRUE(event);
    EXPECT_EQ(describe(*event), "activity: Action declined");
    event = h.next(stream, outcome);
    ASSERT_TRUE(event);
    EXPECT_EQ(idOf(event), order[2]);
    h.resolve(order[2], true);
    outcome = h.drain(stream, outcome);
    EXPECT_EQ(outcome.transcript(), "activity: Connecting to Claude Code\n"
                                    "approval: " + summaries[0] + "\n"
                                    "activity: Action approved\n"
                                    "activity: Action declined\n"
                                    "approval: " + summaries[2] + "\n"
                                    "activity: Action approved\n"
                                    "completed: ok\n");
    const std::string log = h.log();
    EXPECT_NE(log.find("reply " + tag(0) + " 200 " + denyBody), std::string::npos) << log;
    EXPECT_NE(log.find("reply " + tag(1) + " 200 " + allowBody), std::string::npos) << log;
    EXPECT_NE(log.find("reply " + tag(2) + " 200 " + allowBody), std::string::npos) << log;
}

// What the employee is shown for a request, and a request that cannot be read, which is
// denied without being shown.
KELO_RUNNER_TEST(LocalAgentRunnerApprovalsTest, LocalAgentRunnerApprovalsThreaded, Summaries) {
    const std::string longCommand(600, 'c');
    struct Case {
        std::string body;
        std::string summary;  // empty: denied at once
    };
    const std::vector<Case> cases = {
        {bash(longCommand), "Bash: " + std::string(500, 'c')},
        {R"({"toolName":"Write","input":{"file_path":"\/w\/a.txt","command":7}})", "Write: /w/a.txt"},
        {R"({"tool_name":"Glob","toolName":"Other","input":{"path":"\/w"}})", "Glob: /w"},
        {R"({"tool_name":"WebFetch"})", "Allow WebFetch to perform this action?"},
        {R"({"tool_name":3,"input":{"command":5}})", "Allow Connected tool to perform this action?"},
        {R"([1,2])", "Allow Connected tool to perform this action?"},
        {R"(not json)", ""},
    };
    std::vector<std::string> commands;
    for (std::size_t k = 0; k < cases.size(); ++k) commands.push_back("approve R" + std::to_string(k) + " " + cases[k].body);
    commands.push_back(done);
    commands.push_back("exit 0");
    auto stream = h.start(withToolServer(h.fake(h.script(commands))));
    Outcome outcome;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        if (cases[k].summary.empty()) continue;
        SCOPED_TRACE(cases[k].body);
        const auto event = h.nextMatching(stream, outcome, "approval: ");
        ASSERT_TRUE(event);
        EXPECT_EQ(event->approvalRequest()->summary, cases[k].summary);
        EXPECT_TRUE(event->approvalRequest()->canAllow);
        EXPECT_TRUE(std::regex_match(event->approvalRequest()->id,
                                     std::regex("claude-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
            << event->approvalRequest()->id;
        h.resolve(event->approvalRequest()->id, k % 2 == 0);
    }
    outcome = h.drain(stream, outcome);
    EXPECT_EQ(outcome.runtimeError(), std::nullopt) << outcome.transcript();
    const std::string log = h.log();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const bool allowed = !cases[k].summary.empty() && k % 2 == 0;
        EXPECT_NE(log.find("reply R" + std::to_string(k) + " 200 " + (allowed ? allowBody : denyBody)),
                  std::string::npos)
            << "request " << k << "\n" << log;
    }
}

// A request that can only be declined, and every request of a private Slack run, is declined
// even when allowed; a second answer for the same id, and an id queued twice, change nothing.
KELO_RUNNER_TEST(LocalAgentRunnerApprovalsTest, LocalAgentRunnerApprovalsThreaded, DeclinedWhateverTheAnswer) {
    for (const bool privateRun : {false, true}) {
        SCOPED_TRACE(privateRun ? "private Slack run" : "request that cannot be allowed");
        const std::string tag = privateRun ? "private" : "plain";
        AgentConfiguration configuration = h.fake(h.script({"hold"}, tag), tag);
        configuration.privateSlackContext = privateRun;
        auto stream = h.start(configuration, "run-" + tag);
        Outcome outcome;
        ASSERT_TRUE(h.nextMatching(stream, outcome, "activity: Connecting"));

        const AgentApproval shown{"id-1-" + tag, "Delete the folder", /*canAllow=*/privateRun};
        const auto decision = LocalAgentRunnerTestAccess::enqueueClaude(h.runner(), shown);
        const auto duplicate = LocalAgentRunnerTestAccess::enqueueClaude(
            h.runner(), AgentApproval{shown.id, "Another request with the same id", true});
        const auto waiting = LocalAgentRunnerTestAccess::enqueueClaude(
            h.runner(), AgentApproval{"id-2-" + tag, "Run the tests", true});
        EXPECT_EQ(LocalAgentRunnerTestAccess::approvalOrder(h.runner()),
                  (std::vector<std::string>{shown.id, "id-2-" + tag}));

        h.resolve(shown.id, true);
        EXPECT_EQ(decisionOf(h, decision), false);
        h.resolve(shown.id, true);  // answered already
        h.resolve("unknown", true);
        h.resolve("id-2-" + tag, true);
        EXPECT_EQ(decisionOf(h, waiting), privateRun ? false : true);
        EXPECT_FALSE(duplicate.isResolved());

        h.cancel();
        outcome = h.drain(stream, outcome);
        EXPECT_EQ(outcome.transcript(), "activity: Connecting to Claude Code\n"
                                        "approval: Delete the folder\n"
                                        "activity: Action declined\n"
                                        "approval: Run the tests\n"
                                        "activity: " +
                                            std::string(privateRun ? "Action declined" : "Action approved") +
                                            "\nerror: " + AgentRuntimeError::interrupted().errorDescription() +
                                            "\n");
    }
}

// An unanswered request is declined once its limit has passed, counted from its arrival also
// while it waits behind another, and the next one is shown when the declined one was on screen.
KELO_RUNNER_TEST(LocalAgentRunnerApprovalsTest, LocalAgentRunnerApprovalsThreaded, AutomaticDecline) {
    h.settings.approvalTimeout = std::chrono::milliseconds(300);
    auto stream = h.start(withToolServer(h.fake(h.script({
        "approve-async A " + bash("make A"),
        "sleep 100",
        "approve-async B " + bash("make B"),
        "join",
        done,
        "exit 0",
    }))));
    const Outcome outcome = h.drain(stream);
    const std::string shownThenNext = "activity: Connecting to Claude Code\n"
                                      "approval: Bash: make A\n"
                                      "activity: Action declined\n"
                                      "approval: Bash: make B\n"
                                      "activity: Action declined\n"
                                      "completed: ok\n";
    // B's limit counts from its own arrival: should its decline come first after all (the
    // two limits end close together), it leaves the screen as it is.
    const std::string waitingFirst = "activity: Connecting to Claude Code\n"
                                     "approval: Bash: make A\n"
                                     "activity: Action declined\n"
                                     "activity: Action declined\n"
                                     "completed: ok\n";
    EXPECT_TRUE(outcome.transcript() == shownThenNext || outcome.transcript() == waitingFirst) << outcome.transcript();
    const std::string log = h.log();
    EXPECT_NE(log.find("reply A 200 " + denyBody), std::string::npos) << log;
    EXPECT_NE(log.find("reply B 200 " + denyBody), std::string::npos) << log;
}

// A request still waiting when the run ends is not allowed: its endpoint is stopped with the
// run, and an answer given afterwards does nothing.
KELO_RUNNER_TEST(LocalAgentRunnerApprovalsTest, LocalAgentRunnerApprovalsThreaded, RunEndsFirst) {
    auto stream = h.start(withToolServer(h.fake(h.script({
        "ignore INT",
        "approve-async A " + bash("rm -rf build"),
        "join",
        "exit 0",
    }))));
    Outcome outcome;
    const auto shown = h.nextMatching(stream, outcome, "approval: ");
    ASSERT_TRUE(shown);
    h.cancel();
    outcome = h.drain(stream, outcome);
    EXPECT_EQ(outcome.runtimeError(), AgentRuntimeError::interrupted());
    h.resolve(idOf(shown), true);
    ASSERT_TRUE(h.logHolds("exit 0") || h.logHolds("reply A"));
    const std::string log = h.log();
    EXPECT_EQ(log.find(allowBody), std::string::npos) << log;
    // The decline reaches the endpoint after it has been stopped: the connection is closed
    // without a reply, which the tool server's approval tool reports as a deny.
    EXPECT_TRUE(log.find("reply A none") != std::string::npos || log.find("reply A 200 " + denyBody) != std::string::npos)
        << log;
}

// The response written to Codex for each kind of request.
TEST(LocalAgentRunnerCodexApprovalTest, Responses) {
    struct Case {
        std::string method;
        bool approved;
        std::string response;
        bool counts;
    };
    const std::vector<Case> cases = {
        {"item/permissions/requestApproval", true, R"({"permissions":{},"scope":"turn"})", false},
        {"item/permissions/requestApproval", false, R"({"permissions":{},"scope":"turn"})", false},
        {"mcpServer/elicitation/request", true, R"({"action":"decline","content":null})", false},
        {"item/commandExecution/requestApproval", true, R"({"decision":"accept"})", true},
        {"item/fileChange/requestApproval", false, R"({"decision":"decline"})", false},
    };
    for (const auto& test : cases) {
        const auto [response, counts] = LocalAgentRunner::codexApprovalResult(test.method, test.approved);
        EXPECT_EQ(response, RuntimeJSON::parse(test.response)) << test.method;
        EXPECT_EQ(counts, test.counts) << test.method;
    }
}

}  // namespace
}  // namespace kelo
