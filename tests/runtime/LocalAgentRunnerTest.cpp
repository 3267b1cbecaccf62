// The runner's life cycle against the fake Claude Code program as a real child process.
#include "runtime/LocalAgentRunnerTest.hpp"
#include "support/IgnoredSIGCHLD.hpp"
#include "support/PidNamespace.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <future>

namespace kelo {
namespace {

using namespace test;
namespace asio = boost::asio;

class LocalAgentRunnerTest : public RunnerHarness {
public:
    LocalAgentRunnerTest() : RunnerHarness(1) {}
};

class LocalAgentRunnerThreaded : public RunnerHarness {
public:
    LocalAgentRunnerThreaded() : RunnerHarness(4) {}
};

const std::string init = line(R"({"type":"system","subtype":"init","session_id":"S1"})");
const std::string success = line(R"({"type":"result","subtype":"success","is_error":false,"result":"Done"})");

AgentConfiguration withToolServerFor(AgentConfiguration configuration) {
    configuration.mcpExecutablePath = KELO_MCP_PATH;
    return configuration;
}

std::string description(const AgentRuntimeError& error) { return "error: " + error.errorDescription(); }


// A second request while a run is active is refused before anything else is looked at,
// and the active run goes on to its own end.
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, AlreadyRunningLeavesTheRunGoing) {
    const std::string path = h.script({init, "hold"});
    auto stream = h.start(h.fake(path), "run-1");
    Outcome outcome;
    ASSERT_TRUE(h.nextMatching(stream, outcome, "activity: Agent connected"));

    EXPECT_EQ(h.startFailure(h.fake(path), "run-2"),
              description(AgentRuntimeError::alreadyRunning()));
    AgentConfiguration broken = h.fake(path);
    broken.executablePath = "relative/claude";
    EXPECT_EQ(h.startFailure(broken, "run-1"), description(AgentRuntimeError::alreadyRunning()));

    h.cancel("run-1");
    outcome = h.drain(stream, outcome);
    EXPECT_EQ(outcome.transcript(),
              "activity: Connecting to Claude Code\n"
              "session: S1\n"
              "activity: Agent connected\n" +
                  description(AgentRuntimeError::interrupted()) + "\n");
    EXPECT_TRUE(h.logHolds("signal INT"));
}

// The checks of events() in their order; a refused request leaves the runner idle and
// starts no program.
TEST_F(LocalAgentRunnerTest, ChecksInOrder) {
    const std::string path = script({success, "exit 0"});
    const std::string plainFile = dir + "/plain";
    std::ofstream(plainFile) << "not a program";
    const std::string relativeFake =
        std::filesystem::relative(KELO_FAKE_CLAUDE_PATH, std::filesystem::current_path()).string();
    ASSERT_TRUE(std::filesystem::exists(relativeFake));

    struct Case {
        const char* name;
        std::function<void(AgentConfiguration&)> change;
        std::optional<std::string> sessionID;
        std::string expected;
    };
    const std::string missingProgram = description(AgentRuntimeError::executableMissing(AgentProvider::claude));
    const std::string missingFolder = description(AgentRuntimeError::workingDirectoryMissing());
    const std::string missingSession = description(AgentRuntimeError::sourceSessionMissing());
    const std::vector<Case> cases = {
        {"relative program path that exists", [&](auto& c) { c.executablePath = relativeFake; }, {}, missingProgram},
        {"program that is not executable", [&](auto& c) { c.executablePath = plainFile; }, {}, missingProgram},
        {"program that is a folder", [&](auto& c) { c.executablePath = dir; }, {}, missingProgram},
        {"program and folder both wrong",
         [&](auto& c) {
             c.executablePath = plainFile;
             c.workingDirectory = dir + "/absent";
         },
         {},
         missingProgram},
        {"folder that is a file", [&](auto& c) { c.workingDirectory = plainFile; }, {}, missingFolder},
        {"folder that does not exist", [&](auto& c) { c.workingDirectory = dir + "/absent"; }, {}, missingFolder},
        {"existing session without a source",
         [](auto& c) { c.contextMode = AgentContextMode::existingSession; },
         {},
         missingSession},
        {"existing session whose source is blank",
         [](auto& c) {
             c.contextMode = AgentContextMode::existingSession;
             c.sourceSessionID = " \n\t";
         },
         {},
         missingSession},
        {"blank source with an empty session id",
         [](auto& c) {
             c.contextMode = AgentContextMode::existingSession;
             c.sourceSessionID = " ";
         },
         std::string(),
         "started"},
        {"blank source in a private Slack run",
         [](auto& c) {
             c.contextMode = AgentContextMode::existingSession;
             c.sourceSessionID = " ";
             c.privateSlackContext = true;
         },
         {},
         "started"},
    };
    int runs = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        AgentConfiguration configuration = fake(path);
        test.change(configuration);
        const std::string token = "run-" + std::to_string(++runs);
        Started started = tryStart(configuration, token, test.sessionID);
        if (started.stream) {
            const Outcome outcome = drain(*started.stream);
            EXPECT_EQ(outcome.transcript(), "activity: Connecting to Claude Code\ncompleted: Done\n");
        }
        EXPECT_EQ(started.failure ? started.failure->description : "started", test.expected);
        EXPECT_TRUE(eventually([&] { return LocalAgentRunnerTestAccess::idle(runner()); }));
        if (started.failure) {
            EXPECT_FALSE(std::filesystem::exists(recordPath())) << "a program was started";
        }
        std::filesystem::remove(recordPath());
    }
}

// An empty program path is looked up; when nothing is found the run is refused for the
// configuration's provider.
TEST_F(LocalAgentRunnerTest, EmptyProgramPathNotFound) {
    for (const char* fixed : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude", "/usr/bin/claude"}) {
        if (std::filesystem::exists(fixed)) GTEST_SKIP() << fixed << " is installed on this machine";
    }
    const std::optional<std::string> savedPath = std::getenv("PATH") ? std::optional(std::getenv("PATH")) : std::nullopt;
    const std::optional<std::string> savedHome = std::getenv("HOME") ? std::optional(std::getenv("HOME")) : std::nullopt;
    ::setenv("PATH", (dir + "/work").c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    AgentConfiguration configuration = fake(script({success}));
    configuration.executablePath.clear();
    const std::string failure = startFailure(configuration);
    savedPath ? ::setenv("PATH", savedPath->c_str(), 1) : ::unsetenv("PATH");
    savedHome ? ::setenv("HOME", savedHome->c_str(), 1) : ::unsetenv("HOME");
    EXPECT_EQ(failure, description(AgentRuntimeError::executableMissing(AgentProvider::claude)));
}

// A caller whose task is already cancelled is refused before the busy check, and nothing starts.
TEST_F(LocalAgentRunnerTest, CancelledCallerIsRefusedFirst) {
    auto self = runnerPointer();
    const AgentConfiguration configuration = fake(script({success}));
    asio::cancellation_signal signal;
    auto outcome = asio::co_spawn(
        io(),
        [self, configuration]() -> asio::awaitable<std::string> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
            (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));  // ended by the cancellation
            try {
                auto started = self->events("prompt", configuration, std::nullopt, "run-1");
                auto stream = co_await std::move(started);
                co_return "started";
            } catch (const boost::system::system_error& error) {
                co_return error.code() == asio::error::operation_aborted ? "aborted" : error.what();
            } catch (const std::exception& error) {
                co_return error.what();
            }
        },
        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // Queued behind the coroutine's start, on the one thread that runs the io_context.
    asio::post(io(), [&signal] { signal.emit(asio::cancellation_type::all); });
    EXPECT_EQ(outcome.get(), "aborted");
    EXPECT_TRUE(LocalAgentRunnerTestAccess::idle(runner()));
    EXPECT_FALSE(std::filesystem::exists(recordPath()));
}

// The program's command line, folder and environment; its input is closed at once; the
// "/approve" endpoint lives exactly as long as the run.
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, ProgramStart) {
    // The folder is given with ".." and through a symbolic link; the program runs in the real one.
    std::filesystem::create_directory(h.dir + "/work/inner");
    std::filesystem::create_directory_symlink(h.dir + "/work", h.dir + "/link");
    AgentConfiguration configuration = h.fake(h.script({"input", init, "hold"}));
    configuration.workingDirectory = h.dir + "/link/inner/../inner/.";
    configuration.mcpExecutablePath = KELO_MCP_PATH;
    configuration.allowShellCommands = true;
    configuration.mcpEnvironment["KELO_AGENT_HOST"] = "0";
    configuration.mcpEnvironment["KELO_TASK_ID"] = "task-7";

    auto stream = h.start(configuration, "run-1", std::string("S-resume"), "Fix the build");
    Outcome outcome;
    ASSERT_TRUE(h.nextMatching(stream, outcome, "activity: Agent connected"));
    EXPECT_TRUE(LocalAgentRunnerTestAccess::hasApprovalServer(h.runner()));
    EXPECT_TRUE(h.logHolds("input closed"));

    const RuntimeJSON record = h.record();
    const std::string realFolder = std::filesystem::canonical(h.dir + "/work/inner").string();
    EXPECT_EQ(*record["cwd"].string(), realFolder);
    AgentConfiguration expected = configuration;
    expected.workingDirectory = realFolder;
    EXPECT_EQ(arguments(record), AgentArguments::claudeArguments("Fix the build", expected, std::string("S-resume")));
    EXPECT_EQ(variable(record, "KELO_AGENT_HOST"), "1");
    EXPECT_EQ(variable(record, "KELO_TASK_ID"), "task-7");
    EXPECT_EQ(variable(record, "PATH"), std::getenv("PATH") ? std::optional(std::string(std::getenv("PATH")))
                                                            : std::nullopt);
    const std::optional<std::string> url = variable(record, "KELO_APPROVAL_URL");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with("http://127.0.0.1:") && url->ends_with("/approve")) << *url;
    EXPECT_EQ(variable(record, "KELO_APPROVAL_TOKEN").value_or("").size(), 72U);

    h.cancel("run-1");
    outcome = h.drain(stream, outcome);
    EXPECT_EQ(outcome.runtimeError(), AgentRuntimeError::interrupted());
    EXPECT_FALSE(LocalAgentRunnerTestAccess::hasApprovalServer(h.runner()));
    // The endpoint no longer listens.
    const int port = std::stoi(url->substr(std::string("http://127.0.0.1:").size()));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Without a tool server, and in a private Slack run even with one, no endpoint is started.
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, NoEndpointWithoutToolServerOrInPrivate) {
    for (const bool privateRun : {false, true}) {
        SCOPED_TRACE(privateRun ? "private Slack run with a tool server" : "no tool server");
        const std::string tag = privateRun ? "private" : "plain";
        AgentConfiguration configuration = h.fake(h.script({init, "hold"}, tag), tag);
        if (privateRun) {
            configuration.privateSlackContext = true;
            configuration.mcpExecutablePath = KELO_MCP_PATH;
        }
        auto stream = h.start(configuration, "run-" + tag);
        Outcome outcome;
        ASSERT_TRUE(h.nextMatching(stream, outcome, "activity: Agent connected"));
        EXPECT_FALSE(LocalAgentRunnerTestAccess::hasApprovalServer(h.runner()));
        const RuntimeJSON record = h.record(tag);
        EXPECT_EQ(variable(record, "KELO_APPROVAL_URL"), std::nullopt);
        EXPECT_EQ(variable(record, "KELO_APPROVAL_TOKEN"), std::nullopt);
        h.cancel();
        h.drain(stream, outcome);
    }
}

// A private Slack run's program never sees the relay's or the approval endpoint's
// variables, whether the configuration or the application's own environment holds them.
TEST_F(LocalAgentRunnerTest, PrivateSlackEnvironment) {
    const std::vector<std::string> removed = {"KELO_RELAY_URL",    "KELO_MCP_TOKEN",      "KELO_TASK_ID",
                                              "KELO_CLAIM_ID",     "KELO_APPROVAL_URL",   "KELO_APPROVAL_TOKEN"};
    for (const auto& name : removed) ::setenv(name.c_str(), "inherited", 1);
    ::setenv("KELO_RUNNER_TEST_SHARED", "inherited", 1);
    AgentConfiguration configuration = fake(script({success, "exit 0"}));
    configuration.privateSlackContext = true;
    configuration.mcpExecutablePath = KELO_MCP_PATH;
    for (const auto& name : removed) configuration.mcpEnvironment[name] = "configured";
    configuration.mcpEnvironment["KELO_RUNNER_TEST_SHARED"] = "configured";
    configuration.mcpEnvironment["KELO_AGENT_HOST"] = "0";

    auto stream = start(configuration);
    for (const auto& name : removed) ::unsetenv(name.c_str());
    ::unsetenv("KELO_RUNNER_TEST_SHARED");
    const Outcome outcome = drain(stream);
    EXPECT_EQ(outcome.transcript(), "activity: Connecting to Claude Code\ncompleted: Done\n");

    const RuntimeJSON record = this->record();
    for (const auto& name : removed) EXPECT_EQ(variable(record, name), std::nullopt) << name;
    EXPECT_EQ(variable(record, "KELO_SLACK_MODE"), "1");
    EXPECT_EQ(variable(record, "CLAUDE_CODE_SKIP_PROMPT_HISTORY"), "1");
    EXPECT_EQ(variable(record, "ENABLE_CLAUDEAI_MCP_SERVERS"), "false");
    EXPECT_EQ(variable(record, "KELO_AGENT_HOST"), "1");
    EXPECT_EQ(variable(record, "KELO_RUNNER_TEST_SHARED"), "configured");
    // The narrowed configuration reaches the command line: no writes, no shell, no session kept.
    const std::vector<std::string> args = arguments(record);
    EXPECT_NE(std::find(args.begin(), args.end(), "--no-session-persistence"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "mcp__kelo__slack_search"), args.end());
}

// cancel() on an idle runner and cancel with a token that is not the current run's change
// nothing; the current token interrupts the program and ends the stream.
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, CancelByToken) {
    h.cancel();
    h.cancel("nobody");
    EXPECT_TRUE(LocalAgentRunnerTestAccess::idle(h.runner()));

    auto stream = h.start(h.fake(h.script({init, "hold"})), "run-1");
    Outcome outcome;
    ASSERT_TRUE(h.nextMatching(stream, outcome, "activity: Agent connected"));
    h.cancel("run-0");
    EXPECT_FALSE(LocalAgentRunnerTestAccess::idle(h.runner()));
    h.cancel("run-1");
    outcome = h.drain(stream, outcome);
    EXPECT_EQ(outcome.runtimeError(), AgentRuntimeError::interrupted());
    EXPECT_TRUE(h.logHolds("signal INT"));
    EXPECT_TRUE(LocalAgentRunnerTestAccess::idle(h.runner()));
    // A second cancel of the ended run does nothing.
    h.cancel("run-1");
}

// A program that goes on after a cancel, or after its result, is terminated once the grace
// period has passed.
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, GraceThenTermination) {
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "after a cancel" : "after its result");
        const std::string tag = cancelled ? "cancel" : "result";
        const std::string last = cancelled ? init : success;
        auto stream = h.start(h.fake(h.script({"ignore INT", last, "hold"}, tag), tag), "run-" + tag);
        Outcome outcome;
        if (cancelled) {
            ASSERT_TRUE(h.nextMatching(stream, outcome, "activity: Agent connected"));
            h.cancel();
        }
        outcome = h.drain(stream, outcome);
        EXPECT_EQ(outcome.runtimeError(),
                  cancelled ? std::optional(AgentRuntimeError::interrupted()) : std::nullopt);
        EXPECT_TRUE(h.logHolds("signal TERM", tag));
        EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
    }
}

// A consumer that drops the stream cancels the run; one that read it to its end does not.
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, DroppedStreamCancels) {
    {
        auto stream = h.start(h.fake(h.script({init, "hold"}, "dropped"), "dropped"), "run-1");
        Outcome outcome;
        ASSERT_TRUE(h.nextMatching(stream, outcome, "activity: Agent connected"));
    }
    EXPECT_TRUE(h.logHolds("signal INT", "dropped"));
    EXPECT_TRUE(eventually([&] { return LocalAgentRunnerTestAccess::idle(h.runner()); }));

    {
        auto stream = h.start(h.fake(h.script({success, "hold"}, "finished"), "finished"), "run-2");
        EXPECT_EQ(h.drain(stream).transcript(), "activity: Connecting to Claude Code\ncompleted: Done\n");
    }
    // Only the termination after the grace period reaches the program, no interrupt.
    EXPECT_TRUE(h.logHolds("signal TERM", "finished"));
    EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
    EXPECT_EQ(h.log("finished"), "signal TERM\n");
}

// A runner released during a run ends the run: its stream with interrupted, its endpoint,
// and its program, which nothing could stop any more.
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, ReleasedRunnerEndsTheRun) {
    auto stream = h.start(withToolServerFor(h.fake(h.script({init, "hold"}))), "run-1");
    Outcome outcome;
    ASSERT_TRUE(h.nextMatching(stream, outcome, "activity: Agent connected"));
    ASSERT_TRUE(LocalAgentRunnerTestAccess::hasApprovalServer(h.runner()));
    h.runnerPointer().reset();
    outcome = h.drain(stream, outcome);
    EXPECT_EQ(outcome.runtimeError(), AgentRuntimeError::interrupted());
    EXPECT_TRUE(h.logHolds("signal TERM"));
    EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
}

// A program that ignores every signal still ends: after SIGINT and SIGTERM, each followed by
// the grace period, it gets SIGKILL, whether its run was cancelled or the runner released.
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, ProgramIgnoringSignalsIsKilled) {
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released ? "runner released" : "run cancelled");
        const std::string tag = released ? "released" : "cancelled";
        auto stream = h.start(h.shellProgram({"trap '' INT TERM", "echo '" + std::string(R"({"type":"system","subtype":"init"})") + "'",
                                              "exec sleep 60"},
                                             tag),
                              "run-" + tag);
        Outcome outcome;
        ASSERT_TRUE(h.nextMatching(stream, outcome, "activity: Agent connected"));
        if (released) {
            h.runnerPointer().reset();
        } else {
            h.cancel();
        }
        outcome = h.drain(stream, outcome);
        EXPECT_EQ(outcome.runtimeError(), AgentRuntimeError::interrupted());
        EXPECT_TRUE(eventually([] { return childProcesses().empty(); }, 10s)) << "the program still runs";
    }
}

// The jobs that a program started end with a run that the runner ends (a cancel, the
// runner's release): after the program, or at once when the program has gone and only its
// job holds the run open. A run whose end the program reports itself, successful or failed,
// leaves its jobs alone, also when the program lingers and is terminated, or killed.
/// A run of a shell program that writes the pid of a job it starts to the file "job", read
/// up to the program's connection. `job` is 0 when that did not come.
struct RunWithJob {
    LocalAgentRunner::EventStream stream;
    Outcome outcome;
    pid_t job = 0;
};

RunWithJob startWithJob(RunnerHarness& h, const std::vector<std::string>& commands, const std::string& tag) {
    std::filesystem::remove(h.dir + "/work/job");
    RunWithJob run{h.start(h.shellProgram(commands, "agent" + tag), "run-" + tag), {}, 0};
    if (h.nextMatching(run.stream, run.outcome, "activity: Agent connected")) run.job = pidFromFile(h.dir + "/work/job");
    return run;
}

KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, JobsEndWithAnEndedRun) {
    const std::string connect = R"(echo '{"type":"system","subtype":"init"}')";
    const std::string succeeded = R"(echo '{"type":"result","subtype":"success","result":"Done"}')";
    const std::string failed = R"(echo '{"type":"result","subtype":"success","is_error":true,"result":"Broken"}')";
    const std::string detachedJob = "sleep 60 >/dev/null 2>&1 & echo $! > job";
    // Once the program has exited, 9 MB without a line feed, then the output held open.
    const std::string floodingJob = "(sleep 0.5; head -c 9000000 /dev/zero; exec sleep 60) & echo $! > job";
    const AgentRuntimeError exitedEarly = AgentRuntimeError::providerFailure(std::string(LocalAgentRunner::claudeExitText));
    // program: the test does nothing more; whatever ends the run, the program's report or
    // its exit, comes from the program.
    enum class End : std::uint8_t { program, cancel, release };
    struct Case {
        const char* name;
        std::vector<std::string> commands;  // write the job's pid to the file "job"
        End end;
        std::optional<AgentRuntimeError> error;
        bool jobEnds;
    };
    const std::vector<Case> cases = {
        {"cancelled while the program runs", {"sleep 60 & echo $! > job", connect, "wait"}, End::cancel,
         AgentRuntimeError::interrupted(), true},
        {"cancelled after the program exited, its job holding the output",
         {"sleep 60 & echo $! > job", connect, "exit 0"}, End::cancel, AgentRuntimeError::interrupted(), true},
        {"runner released after the program exited, its job holding the output",
         {"sleep 60 & echo $! > job", connect, "exit 0"}, End::release, AgentRuntimeError::interrupted(), true},
        {"finished by the program", {detachedJob, connect, succeeded, "exit 0"}, End::program, std::nullopt, false},
        {"finished by the program, which ignores SIGTERM and is killed",
         {detachedJob, connect, succeeded, "trap '' TERM", "exec sleep 60"}, End::program, std::nullopt, false},
        {"failed by the program", {detachedJob, connect, failed, "exit 0"}, End::program,
         AgentRuntimeError::providerFailure("Broken"), false},
        {"failed by the program, which is terminated", {detachedJob, connect, failed, "exec sleep 60"}, End::program,
         AgentRuntimeError::providerFailure("Broken"), false},
        {"failed by the program, which ignores SIGTERM and is killed",
         {detachedJob, connect, failed, "trap '' TERM", "exec sleep 60"}, End::program,
         AgentRuntimeError::providerFailure("Broken"), false},
        {"exited without a result", {detachedJob, connect, "exit 3"}, End::program, exitedEarly, true},
        {"output over the limit from a job, after the program exited", {floodingJob, connect, "exit 0"},
         End::program, exitedEarly, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(index++);
        auto [stream, outcome, job] = startWithJob(h, c.commands, tag);
        ASSERT_GT(job, 0) << outcome.transcript();
        if (c.end == End::cancel) h.cancel();
        if (c.end == End::release) {
            // Once the program has gone and only its job holds the run open.
            ASSERT_TRUE(eventually([&] { return childProcesses(/*includeZombies=*/false) == std::vector<pid_t>{job}; }));
            h.runnerPointer().reset();
        }
        outcome = h.drain(stream, outcome);
        EXPECT_EQ(outcome.runtimeError(), c.error);
        if (c.jobEnds) {
            EXPECT_TRUE(eventually([&] { return processEnded(job); }, 10s)) << "the job still runs";
        } else {
            // Past the time the program, and its group, would have been given.
            std::this_thread::sleep_for(6 * h.settings.terminationGrace);
            EXPECT_FALSE(processEnded(job)) << "the job was ended";
            ::kill(job, SIGKILL);
        }
        EXPECT_TRUE(eventually([] { return childProcesses().empty(); }, 10s));
    }
}

// A cancel long after the program exited, while a job it detached from its group (setsid)
// holds the run open, signals only the program's group: the program's id, which is the
// group's, is not handed to anyone else meanwhile. Run where an id can be asked for on purpose.
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, CancelAfterExitSignalsNoOneElse) {
    KELO_TEST_IN_PID_NAMESPACE();
    auto stream = h.start(h.shellProgram({"setsid sleep 100 & echo $! > job; echo $$ > agent",
                                          R"(echo '{"type":"system","subtype":"init"}')", "exit 0"}),
                          "run-1");
    Outcome outcome;
    ASSERT_TRUE(h.nextMatching(stream, outcome, "activity: Agent connected"));
    const pid_t job = pidFromFile(h.dir + "/work/job");
    const pid_t agent = pidFromFile(h.dir + "/work/agent");
    ASSERT_GT(job, 0);
    ASSERT_GT(agent, 0);
    ASSERT_TRUE(eventually([&] { return hasExited(agent); }));
    std::this_thread::sleep_for(100ms);  // the exit is handled

    const pid_t unrelated = startUnrelatedGroupLeader(agent);
    ASSERT_GT(unrelated, 0);
    EXPECT_NE(unrelated, agent) << "the program's id was free while its group could still be signalled";
    h.cancel();
    outcome = h.drain(stream, outcome);
    EXPECT_EQ(outcome.runtimeError(), AgentRuntimeError::interrupted());
    std::this_thread::sleep_for(4 * h.settings.terminationGrace);  // past the group's SIGTERM and SIGKILL
    EXPECT_EQ(fateOf(unrelated), "running");
    killAndReap(unrelated);
    killAndReap(job);  // it leads a session of its own: the program's group never held it
}

/// Waits up to `limit` for a call on the runner to end. A thread stuck on the runner's strand
/// would also keep the harness from tearing down, so then the test process ends here, failed.
void expectAnswered(std::future<void> call, const char* what, std::chrono::seconds limit = 15s) {
    if (call.wait_for(limit) == std::future_status::ready) return call.get();
    ADD_FAILURE() << "the runner no longer answers: " << what;
    std::fflush(stdout);
    std::_Exit(1);
}

/// Cancels the current run, within the limit.
void cancelWithin(RunnerHarness& h) {
    expectAnswered(asio::co_spawn(h.io(), h.runnerPointer()->cancel(), asio::use_future), "cancel");
}

/// The runner's strand still takes calls.
void expectRunnerAnswers(RunnerHarness& h) {
    expectAnswered(asio::co_spawn(h.io(), h.runnerPointer()->cancel("no-such-run"), asio::use_future), "a later call");
}

/// Waits until `helper`, left behind as this process's child, has gone, and reaps it. The
/// harness reaps only orphans that lead no group.
void reapHelper(pid_t helper) {
    EXPECT_TRUE(eventually([helper] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(helper), &info, WEXITED | WNOHANG) == 0 && info.si_pid == helper;
    })) << "the helper " << helper << " was not left to this process";
}

// A program that left the group it was started in (its group is then gone): a cancel or a
// release ends nothing more, holds nothing up, and the program is still ended and reaped.
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, ProgramThatLeftItsGroup) {
    enum class End : std::uint8_t { cancel, release };
    int index = 0;
    for (const End end : {End::cancel, End::release}) {
        SCOPED_TRACE(end == End::cancel ? "cancel" : "release");
        const std::string tag = std::to_string(index++);
        auto stream = h.start(h.fake(h.script({"leave-group", init, "hold"}, "script" + tag), tag), "run-" + tag);
        Outcome outcome;
        ASSERT_TRUE(h.nextMatching(stream, outcome, "activity: Agent connected"));
        ASSERT_TRUE(h.logHolds("helper ", tag)) << h.log(tag);
        const pid_t helper = std::stoi(h.log(tag).substr(h.log(tag).find("helper ") + 7));
        if (end == End::cancel) {
            cancelWithin(h);
        } else {
            h.runnerPointer().reset();
        }
        outcome = h.drain(stream, outcome);
        EXPECT_EQ(outcome.runtimeError(), AgentRuntimeError::interrupted());
        EXPECT_TRUE(h.logHolds(end == End::cancel ? "signal INT" : "signal TERM", tag));
        expectRunnerAnswers(h);
        reapHelper(helper);
        EXPECT_TRUE(eventually([] { return childProcesses().empty(); })) << "the program was not reaped";
    }
}

// In a host that ignores SIGCHLD, a cancelled run ends and the runner goes on; the program's
// group is signalled only while the program runs, so the job of a program that holds out
// until its SIGKILL goes with it.
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, HostIgnoringSIGCHLD) {
    const test::IgnoredSIGCHLD ignored;
    const std::string connect = R"(echo '{"type":"system","subtype":"init"}')";
    struct Case {
        const char* name;
        std::vector<std::string> commands;
        bool jobEnds;  // checked only where the group can still be signalled
    };
    const std::vector<Case> cases = {
        {"the program ends at the interrupt", {"sleep 60 & echo $! > job", connect, "wait"}, false},
        {"the program holds out until it is killed",
         {"sleep 60 & echo $! > job", "trap '' INT TERM", connect, "while :; do sleep 0.1; done"}, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(index++);
        auto [stream, outcome, job] = startWithJob(h, c.commands, tag);
        ASSERT_GT(job, 0) << outcome.transcript();
        cancelWithin(h);
        outcome = h.drain(stream, outcome);
        EXPECT_EQ(outcome.runtimeError(), AgentRuntimeError::interrupted());
        expectRunnerAnswers(h);
        if (c.jobEnds) {
            EXPECT_TRUE(eventually([&] { return processEnded(job); }, 10s)) << "the job still runs";
        } else {
            ::kill(job, SIGKILL);
        }
        EXPECT_TRUE(eventually([] { return childProcesses().empty(); }, 10s));
    }
}

// Releasing the runner also ends the automatic declines of the approvals still waiting, which
// would otherwise keep the event loop busy for their full period (the harness checks that
// nothing is left on it).
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, ReleasedRunnerEndsAutomaticDeclines) {
    h.settings.approvalTimeout = std::chrono::minutes(5);
    auto stream = h.start(withToolServerFor(h.fake(h.script(
                              {init, R"(approve-async A {"tool_name":"Bash","input":{"command":"ls"}})", "hold"}))),
                          "run-1");
    Outcome outcome;
    ASSERT_TRUE(h.nextMatching(stream, outcome, "approval: Bash: ls"));
    h.runnerPointer().reset();
    outcome = h.drain(stream, outcome);
    EXPECT_EQ(outcome.runtimeError(), AgentRuntimeError::interrupted());
}

// Cancelling the task that reads the stream cancels the run like cancel(runToken) would.
TEST_F(LocalAgentRunnerTest, CancelledConsumerCancels) {
    auto stream = start(fake(script({init, "hold"})), "run-1");
    Outcome outcome;
    ASSERT_TRUE(nextMatching(stream, outcome, "activity: Agent connected"));
    asio::cancellation_signal signal;
    auto reading = asio::co_spawn(
        io(),
        [&stream]() -> asio::awaitable<std::string> {
            try {
                auto next = stream.next();
                (void)co_await std::move(next);
                co_return "event";
            } catch (const boost::system::system_error& error) {
                co_return error.code() == asio::error::operation_aborted ? "aborted" : error.what();
            }
        },
        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    asio::post(io(), [&signal] { signal.emit(asio::cancellation_type::all); });
    EXPECT_EQ(reading.get(), "aborted");
    EXPECT_TRUE(logHolds("signal INT"));
    EXPECT_TRUE(eventually([&] { return LocalAgentRunnerTestAccess::idle(runner()); }));
}

// Output and the exit of a run that has ended reach nothing: the next run sees only its own.
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, LateOutputOfAnEndedRun) {
    h.settings.terminationGrace = 3s;  // the first program outlives its run by its own choice
    const std::string late = h.dir + "/late";
    const std::string done = h.dir + "/done";
    auto first = h.start(h.fake(h.script({"ignore INT", init, "wait-file " + late,
                                          line(R"({"type":"system","subtype":"init","session_id":"LATE"})"),
                                          line(R"({"type":"result","subtype":"success","result":"late"})"),
                                          "exit 0"},
                                         "first"),
                                "first"),
                         "run-1");
    Outcome firstOutcome;
    ASSERT_TRUE(h.nextMatching(first, firstOutcome, "activity: Agent connected"));
    h.cancel("run-1");
    firstOutcome = h.drain(first, firstOutcome);
    EXPECT_EQ(firstOutcome.runtimeError(), AgentRuntimeError::interrupted());

    auto second = h.start(
        h.fake(h.script({line(R"({"type":"system","subtype":"init","session_id":"S2"})"), "wait-file " + done,
                         line(R"({"type":"result","subtype":"success","result":"second"})"), "exit 0"},
                        "second"),
               "second"),
        "run-2");
    Outcome secondOutcome;
    ASSERT_TRUE(h.nextMatching(second, secondOutcome, "activity: Agent connected"));
    std::ofstream(late).put('x');
    EXPECT_TRUE(h.logHolds("exit 0", "first"));
    std::ofstream(done).put('x');
    secondOutcome = h.drain(second, secondOutcome);
    EXPECT_EQ(secondOutcome.transcript(),
              "activity: Connecting to Claude Code\n"
              "session: S2\n"
              "activity: Agent connected\n"
              "completed: second\n");
}

// A program that cannot be launched ends the run with the launch failure, and the runner is
// free for the next request.
KELO_RUNNER_TEST(LocalAgentRunnerTest, LocalAgentRunnerThreaded, LaunchFailureEndsTheRun) {
    const std::string notAProgram = h.dir + "/not-a-program";
    std::ofstream(notAProgram) << "\x01\x02 not a program";
    ::chmod(notAProgram.c_str(), 0755);
    AgentConfiguration configuration = h.fake(h.script({success}));
    configuration.executablePath = notAProgram;
    auto stream = h.start(configuration, "run-1");
    const Outcome outcome = h.drain(stream);
    EXPECT_TRUE(outcome.events.empty()) << outcome.transcript();
    ASSERT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.runtimeError()) << outcome.transcript();
    EXPECT_TRUE(eventually([&] { return LocalAgentRunnerTestAccess::idle(h.runner()); }));

    auto next = h.start(h.fake(h.script({success, "exit 0"}, "next"), "next"), "run-2");
    EXPECT_EQ(h.drain(next).transcript(), "activity: Connecting to Claude Code\ncompleted: Done\n");
}

}  // namespace
}  // namespace kelo

