// The runner on the real Codex program (installed by scripts/install-agents), offline and
// never signed in, with a throwaway Codex home: the session listing and one request.
#include "runtime/LocalAgentRunnerTest.hpp"


namespace kelo {
namespace {

using namespace test;

class LocalAgentRunnerCodexProgramTest : public RunnerHarness {
public:
    LocalAgentRunnerCodexProgramTest() : RunnerHarness(1) {}

    void SetUp() override {
        RunnerHarness::SetUp();
        // Nothing that could sign the program in comes from this process's environment.
        for (const char* name : {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL", "CODEX_HOME"}) ::unsetenv(name);
        // The program refuses some set-ups under /tmp: its home and the workspace live in the
        // build folder, and go at the end.
        std::string folder = std::string(KELO_TEST_BINARY_DIR) + "/codex-home-XXXXXX";
        if (::mkdtemp(folder.data())) root_ = folder;
        std::filesystem::create_directories(root_ + "/home");
        std::filesystem::create_directories(root_ + "/work");
    }

    void TearDown() override {
        EXPECT_TRUE(eventually([] { return childProcesses(/*includeZombies=*/false).empty(); }, 30s))
            << "processes of the run still running";
        RunnerHarness::TearDown();
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }

    AgentConfiguration configuration(const std::string& program) const {
        AgentConfiguration configuration;
        configuration.provider = AgentProvider::codex;
        configuration.executablePath = program;
        configuration.workingDirectory = root_ + "/work";
        configuration.mcpEnvironment = {
            {"CODEX_HOME", root_ + "/home"},
            {"HOME", root_ + "/home"},
            // Offline: every connection the program tries goes to a closed port on this machine.
            {"HTTPS_PROXY", "http://127.0.0.1:9"},
            {"HTTP_PROXY", "http://127.0.0.1:9"},
            {"NO_PROXY", ""},
        };
        return configuration;
    }

    /// Writes a made-up API key into the program's home: Codex then reports an account
    /// without asking anyone, and still reaches nothing.
    void signInOffline() const {
        std::ofstream(root_ + "/home/auth.json") << R"({"OPENAI_API_KEY":"sk-kelo-offline-test"})" << "\n";
    }

    std::string root_;
};

/// The program, or a skip (a failure under CI, which installs it).
#define KELO_REQUIRE_CODEX(program)                                                     \
    const auto program = installedAgentProgram("KELO_CODEX_PATH", "codex");             \
    if (!program) {                                                                     \
        if (inCI()) FAIL() << "Codex is not installed: run scripts/install-agents";     \
        GTEST_SKIP() << "Codex is not installed (scripts/install-agents installs it)";  \
    }

// Never signed in, the listing stops at the handshake: notSignedIn, and the program ends.
TEST_F(LocalAgentRunnerCodexProgramTest, OfflineListingNeedsSignIn) {
    KELO_REQUIRE_CODEX(codex);
    auto self = runnerPointer();
    auto listed = boost::asio::co_spawn(io(), self->sessions(configuration(*codex)), boost::asio::use_future);
    try {
        listed.get();
        ADD_FAILURE() << "the listing returned without an account";
    } catch (const AgentRuntimeError& error) {
        EXPECT_EQ(error, AgentRuntimeError::notSignedIn(AgentProvider::codex));
    }
    EXPECT_TRUE(eventually([&] { return LocalAgentRunnerTestAccess::idle(runner()); }));
}

// With an account, the listing is what "thread/list" returns: nothing, in a fresh home.
TEST_F(LocalAgentRunnerCodexProgramTest, OfflineListingOfAFreshHomeIsEmpty) {
    KELO_REQUIRE_CODEX(codex);
    signInOffline();
    auto self = runnerPointer();
    const std::vector<AgentSession> sessions =
        boost::asio::co_spawn(io(), self->sessions(configuration(*codex)), boost::asio::use_future).get();
    EXPECT_TRUE(sessions.empty());
    EXPECT_TRUE(eventually([&] { return LocalAgentRunnerTestAccess::idle(runner()); }));
}

// The run connects, and the handshake finds no account: notSignedIn for Codex.
TEST_F(LocalAgentRunnerCodexProgramTest, OfflineRunEndsNotSignedIn) {
    KELO_REQUIRE_CODEX(codex);
    auto stream = start(configuration(*codex), "run-offline", std::nullopt, "Summarise the notes in one line.");
    const Outcome outcome = drain(stream);
    EXPECT_EQ(outcome.transcript(), "activity: Connecting to Codex\nerror: " +
                                        AgentRuntimeError::notSignedIn(AgentProvider::codex).errorDescription() + "\n");
    EXPECT_EQ(outcome.runtimeError(), AgentRuntimeError::notSignedIn(AgentProvider::codex));
    EXPECT_TRUE(eventually([&] { return LocalAgentRunnerTestAccess::idle(runner()); }));
}

}  // namespace
}  // namespace kelo
