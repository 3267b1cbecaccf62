// One request through the runner on the real Claude Code program (installed by
// scripts/install-agents), offline and never signed in, with kelo-mcp from this build as its
// tool server and its sandbox on.
#include "runtime/LocalAgentRunnerTest.hpp"


namespace kelo {
namespace {

using namespace test;

class LocalAgentRunnerClaudeCodeTest : public RunnerHarness {
public:
    LocalAgentRunnerClaudeCodeTest() : RunnerHarness(1) {}
};

// The run starts, reports its session, and ends with notSignedIn; afterwards no process that
// the run started is left, grandchildren included.
TEST_F(LocalAgentRunnerClaudeCodeTest, OfflineRunEndsNotSignedIn) {
    const std::optional<std::string> claude = installedAgentProgram("KELO_CLAUDE_PATH", "claude");
    if (!claude) {
        if (inCI()) FAIL() << "Claude Code is not installed: run scripts/install-agents";
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents installs it)";
    }
    // Nothing that could sign the program in comes from this process's environment.
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                             "CLAUDE_CONFIG_DIR", "ANTHROPIC_BASE_URL"}) {
        ::unsetenv(name);
    }
    const std::string home = dir + "/home";
    std::filesystem::create_directory(home);
    std::ofstream(dir + "/work/notes.md") << "# Notes\nNothing here.\n";

    AgentConfiguration configuration;
    configuration.provider = AgentProvider::claude;
    configuration.executablePath = *claude;
    configuration.workingDirectory = dir + "/work";
    configuration.mcpExecutablePath = KELO_MCP_PATH;
    configuration.mcpEnvironment = {
        {"HOME", home},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"XDG_DATA_HOME", home + "/.local/share"},
        // Offline: every connection the program tries goes to a closed port on this machine.
        {"HTTPS_PROXY", "http://127.0.0.1:9"},
        {"HTTP_PROXY", "http://127.0.0.1:9"},
        {"NO_PROXY", ""},
        {"DISABLE_AUTOUPDATER", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        // The relay is out of reach too: the tool server starts but has nothing to call.
        {"KELO_RELAY_URL", "http://127.0.0.1:9"},
        {"KELO_MCP_TOKEN", "offline-test"},
    };

    auto stream = start(configuration, "run-offline", std::nullopt, "Summarise notes.md in one line.");
    const Outcome outcome = drain(stream);
    SCOPED_TRACE(outcome.transcript());
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(describe(outcome.events.front()), "activity: Connecting to Claude Code");
    const bool sessionReported = std::any_of(outcome.events.begin(), outcome.events.end(), [](const AgentEvent& e) {
        return e.eventCase() == AgentEvent::Case::session && !e.text()->empty();
    });
    EXPECT_TRUE(sessionReported);
    EXPECT_EQ(outcome.runtimeError(), AgentRuntimeError::notSignedIn(AgentProvider::claude));
    EXPECT_TRUE(std::none_of(outcome.events.begin(), outcome.events.end(), [](const AgentEvent& e) {
        return e.eventCase() == AgentEvent::Case::completed;
    }));

    // The program and everything it started end; the runner is idle again.
    EXPECT_TRUE(eventually([] { return childProcesses(/*includeZombies=*/false).empty(); }, 30s))
        << "processes of the run still running";
    EXPECT_TRUE(eventually([&] { return LocalAgentRunnerTestAccess::idle(runner()); }));
    EXPECT_TRUE(eventually([] {
        const auto children = childProcesses();
        return std::none_of(children.begin(), children.end(),
                            [](pid_t child) { return commandOf(child).starts_with("claude"); });
    })) << "the channel did not reap the program";
}

}  // namespace
}  // namespace kelo
