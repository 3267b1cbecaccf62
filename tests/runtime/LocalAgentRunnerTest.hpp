// The harness of the runner's tests: an io_context on one or four threads, a folder per test
// for the fake program's script, record and log, and checks that nothing is left behind.
#pragma once

#include "kelo/runtime/AgentArguments.hpp"
#include "kelo/runtime/LocalAgentRunner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelo {

/// Reaches into the runner's approval queue, on its strand.
struct LocalAgentRunnerTestAccess {
    static std::vector<std::string> approvalOrder(LocalAgentRunner& runner) {
        return onStrand<std::vector<std::string>>(runner, [](LocalAgentRunner& r) { return r.approvalOrder_; });
    }
    static std::string summary(LocalAgentRunner& runner, const std::string& id) {
        return onStrand<std::string>(runner, [id](LocalAgentRunner& r) {
            const auto found = r.approvalPrompts_.find(id);
            return found == r.approvalPrompts_.end() ? std::string() : found->second.summary;
        });
    }
    /// Queues a Claude Code approval as the "/approve" handler would, with the given
    /// `canAllow`, and returns the one-shot that carries its decision.
    static platform::OneShot<bool> enqueueClaude(LocalAgentRunner& runner, AgentApproval approval) {
        return onStrand<platform::OneShot<bool>>(runner, [approval](LocalAgentRunner& r) {
            platform::OneShot<bool> decision;
            r.enqueueApproval(approval, LocalAgentRunner::PendingApproval::claude(decision));
            return decision;
        });
    }
    static bool hasApprovalServer(LocalAgentRunner& runner) {
        return onStrand<bool>(runner, [](LocalAgentRunner& r) { return r.approvalServer_ != nullptr; });
    }
    static bool idle(LocalAgentRunner& runner) {
        return onStrand<bool>(runner, [](LocalAgentRunner& r) { return !r.runID_ && !r.channel_ && !r.sink_; });
    }

private:
    template <class T, class Body>
    static T onStrand(LocalAgentRunner& runner, Body body) {
        auto self = runner.shared_from_this();
        return boost::asio::co_spawn(
                   runner.strand_,
                   [self, body]() -> boost::asio::awaitable<T> { co_return body(*self); },
                   boost::asio::use_future)
            .get();
    }
};

namespace test {

using namespace std::chrono_literals;

/// One line per event: "text: ...", "activity: ...", "session: ...", "approval: <summary>",
/// "completed: ...".
inline std::string describe(const AgentEvent& event) {
    switch (event.eventCase()) {
        case AgentEvent::Case::textDelta: return "text: " + *event.text();
        case AgentEvent::Case::activity: return "activity: " + *event.text();
        case AgentEvent::Case::session: return "session: " + *event.text();
        case AgentEvent::Case::approval: return "approval: " + event.approvalRequest()->summary;
        case AgentEvent::Case::completed: return "completed: " + *event.text();
    }
    return "?";
}

/// "error: <description>" for a failure.
inline std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return std::string("error: ") + failure.what();
    }
}

/// A failure as plain values, taken apart on the thread that caught it: an exception object
/// itself never crosses threads in these tests, because ThreadSanitizer cannot see the
/// reference counting of exceptions inside the C++ runtime.
struct Failure {
    std::string description;  // "error: ..."
    std::optional<AgentRuntimeError> runtimeError;

    static Failure from(const std::exception_ptr& error) {
        Failure failure{describe(error), std::nullopt};
        try {
            std::rethrow_exception(error);
        } catch (const AgentRuntimeError& runtime) {
            failure.runtimeError = runtime;
        } catch (...) {
        }
        return failure;
    }
};

/// Everything a stream delivered, until its end.
struct Outcome {
    std::vector<AgentEvent> events;
    std::optional<Failure> error;
    bool ended = false;

    [[nodiscard]] std::string transcript() const {
        std::string text;
        for (const auto& event : events) text += describe(event) + "\n";
        if (error) text += error->description + "\n";
        if (!ended) text += "(no end)\n";
        return text;
    }
    /// The stream's error as an AgentRuntimeError, if it is one.
    [[nodiscard]] std::optional<AgentRuntimeError> runtimeError() const {
        return error ? error->runtimeError : std::nullopt;
    }
};


#if defined(__SANITIZE_THREAD__)
inline constexpr bool threadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool threadSanitizer = true;
#else
inline constexpr bool threadSanitizer = false;
#endif
#else
inline constexpr bool threadSanitizer = false;
#endif

/// An agent program installed by scripts/install-agents: the path in `variable` when set,
/// else node_modules/.bin/`name` in $KELO_AGENTS_DIR or ~/.cache/kelo-agents.
inline std::optional<std::string> installedAgentProgram(const char* variable, const std::string& name) {
    if (const char* path = std::getenv(variable); path && *path) return std::string(path);
    std::string folder;
    if (const char* agents = std::getenv("KELO_AGENTS_DIR"); agents && *agents) {
        folder = agents;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        folder = std::string(home) + "/.cache/kelo-agents";
    } else {
        return std::nullopt;
    }
    const std::string path = folder + "/node_modules/.bin/" + name;
    if (!std::filesystem::exists(path)) return std::nullopt;
    return path;
}

/// Under CI a missing agent program fails its tests instead of skipping them.
inline bool inCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

/// The command name of process `pid`.
inline std::string commandOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

/// The sanitizers' symbolizer, which their runtime starts as a child of this process for
/// its reports and suppressions; it is none of the tests' doing and stays.
inline bool isSanitizerHelper(pid_t pid) { return commandOf(pid).starts_with("llvm-symbolizer"); }

/// One process of the system as /proc/PID/stat tells it.
struct ProcessStat {
    pid_t pid = 0;
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

/// Every process that /proc lists now.
inline std::vector<ProcessStat> processes() {
    std::vector<ProcessStat> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the command may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        ProcessStat process;
        process.pid = std::stoi(name);
        fields >> process.state >> process.parent >> process.group;
        all.push_back(process);
    }
    return all;
}

/// Reaps the zombies of processes that the agent programs left behind: the runner's tests
/// make this process a subreaper, so they become its children when their parent goes. An
/// agent program leads a process group of its own and is left to its channel, which reaps it.
inline void reapOrphans() {
    const pid_t self = ::getpid();
    for (const ProcessStat& process : processes()) {
        if (process.parent == self && process.state == 'Z' && process.group != process.pid) {
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG);
        }
    }
}

/// Process ids below this process, at any depth, the sanitizers' helper aside: its children
/// and theirs (with this process a subreaper, whatever a program left behind stays below it).
/// Orphans that have exited are reaped first.
inline std::vector<pid_t> childProcesses(bool includeZombies = true) {
    reapOrphans();
    const std::vector<ProcessStat> all = processes();
    std::vector<pid_t> found;
    std::vector<pid_t> parents{::getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const ProcessStat& process : all) {
            if (process.parent != parent || isSanitizerHelper(process.pid)) continue;
            parents.push_back(process.pid);
            if (includeZombies || process.state != 'Z') found.push_back(process.pid);
        }
    }
    return found;
}

/// What the descriptors of process `pid` refer to ("pipe:[123]", "socket:[456]", paths).
inline std::vector<std::string> descriptorTargets(const std::string& pid) {
    std::vector<std::string> targets;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", error)) {
        std::error_code unreadable;
        targets.push_back(std::filesystem::read_symlink(entry.path(), unreadable).string());
    }
    return targets;
}

/// This process's open descriptors, leaving out the pipes to the sanitizers' helper.
inline std::size_t openDescriptorCount() {
    std::set<std::string> helperPipes;
    const pid_t self = ::getpid();
    for (const ProcessStat& process : processes()) {
        if (process.parent != self || !isSanitizerHelper(process.pid)) continue;
        for (auto& target : descriptorTargets(std::to_string(process.pid))) {
            if (target.starts_with("pipe:")) helperPipes.insert(std::move(target));
        }
    }
    // Files under /proc are left out: the listing's own, and those that ThreadSanitizer's
    // background thread opens for a moment now and then.
    std::size_t count = 0;
    for (const auto& target : descriptorTargets("self")) {
        if (!helperPipes.contains(target) && !target.starts_with("/proc/")) ++count;
    }
    return count;
}

/// Runs `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

/// An io_context on `threads` threads, a runner on it, and a fresh folder with a workspace.
/// At the end it checks that no child process, descriptor or pending work is left.
class RunnerHarness : public ::testing::Test {
public:
    explicit RunnerHarness(int threads) : threadCount_(threads) {
        settings.terminationGrace = 300ms;
        char folder[] = "/tmp/kelo-runner-test-XXXXXX";
        dir = ::mkdtemp(folder);
        std::filesystem::create_directory(dir + "/work");
    }

    void SetUp() override {
        // What a program leaves behind becomes this process's child, so that the checks see
        // every descendant, grandchildren included.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        descriptorsBefore_ = openDescriptorCount();
        io_ = std::make_unique<boost::asio::io_context>(threadCount_);
        work_.emplace(io_->get_executor());
        for (int k = 0; k < threadCount_; ++k) {
            threads_.emplace_back([this] {
                io_->run();
                ++finishedThreads_;
            });
        }
    }

    void TearDown() override {
        runner_.reset();
        // Programs get their grace period; then every one must be gone, with whatever they
        // started.
        if (!eventually([] { return childProcesses().empty(); })) {
            std::string left;
            for (const pid_t child : childProcesses()) {
                std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
                std::string line;
                std::getline(stat, line);
                left += line.substr(0, 60) + "\n";
            }
            ADD_FAILURE() << "processes left behind:\n" << left;
            for (const pid_t child : childProcesses()) ::kill(child, SIGKILL);
            eventually([] { return childProcesses(/*includeZombies=*/false).empty(); });
            reapOrphans();
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        work_.reset();
        if (!eventually([this] { return finishedThreads_ == threadCount_; })) {
            ADD_FAILURE() << "work left on the io_context";
            io_->stop();
        }
        for (auto& thread : threads_) thread.join();
        io_.reset();
        // Under ThreadSanitizer its symbolizer's pipes come and go at moments of its own
        // choosing; the other builds check the descriptors.
        if (!threadSanitizer) {
            EXPECT_EQ(openDescriptorCount(), descriptorsBefore_) << "descriptors left open";
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    boost::asio::io_context& io() { return *io_; }

    LocalAgentRunner& runner() {
        if (!runner_) runner_ = LocalAgentRunner::make(io_->get_executor(), settings);
        return *runner_;
    }
    std::shared_ptr<LocalAgentRunner>& runnerPointer() {
        runner();
        return runner_;
    }

    /// Writes a script for the fake program and returns its path.
    std::string script(const std::vector<std::string>& commands, const std::string& name = "script") const {
        const std::string path = dir + "/" + name;
        std::ofstream file(path);
        for (const auto& command : commands) file << command << "\n";
        return path;
    }

    /// A Claude Code configuration whose program is a shell script of `commands`, for what
    /// the fake cannot play (ignoring every signal, starting background jobs).
    AgentConfiguration shellProgram(const std::vector<std::string>& commands, const std::string& name = "agent") const {
        std::vector<std::string> lines{"#!/bin/sh"};
        lines.insert(lines.end(), commands.begin(), commands.end());
        const std::string path = script(lines, name);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
        AgentConfiguration configuration;
        configuration.provider = AgentProvider::claude;
        configuration.executablePath = path;
        configuration.workingDirectory = dir + "/work";
        return configuration;
    }

    /// A Claude Code configuration that runs the fake with `scriptPath` in the workspace.
    AgentConfiguration fake(const std::string& scriptPath, const std::string& tag = "") const {
        AgentConfiguration configuration;
        configuration.provider = AgentProvider::claude;
        configuration.executablePath = KELO_FAKE_CLAUDE_PATH;
        configuration.workingDirectory = dir + "/work";
        configuration.mcpEnvironment = {
            {"FAKE_CLAUDE_SCRIPT", scriptPath},
            {"FAKE_CLAUDE_RECORD", recordPath(tag)},
            {"FAKE_CLAUDE_LOG", logPath(tag)},
        };
        return configuration;
    }

    std::string recordPath(const std::string& tag = "") const { return dir + "/record" + tag + ".json"; }
    std::string logPath(const std::string& tag = "") const { return dir + "/log" + tag; }

    /// What the fake recorded at its start (waits for it).
    RuntimeJSON record(const std::string& tag = "") const {
        const std::string path = recordPath(tag);
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(path); })) << "no record";
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return RuntimeJSON::parse(text.str());
    }

    std::string log(const std::string& tag = "") const {
        std::ifstream file(logPath(tag));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    /// Waits until the fake's log holds `text`.
    bool logHolds(const std::string& text, const std::string& tag = "") const {
        return eventually([&] { return log(tag).find(text) != std::string::npos; });
    }

    /// A started run's stream, or the failure of events().
    struct Started {
        std::optional<LocalAgentRunner::EventStream> stream;
        std::optional<Failure> failure;
    };

    Started tryStart(AgentConfiguration configuration, std::string token = "run-1",
                     std::optional<std::string> sessionID = std::nullopt, std::string prompt = "Summarise the notes") {
        auto self = runnerPointer();
        return boost::asio::co_spawn(
                   io(),
                   [self, prompt = std::move(prompt), configuration = std::move(configuration),
                    sessionID = std::move(sessionID), token = std::move(token)]() -> boost::asio::awaitable<Started> {
                       Started started;
                       try {
                           auto call = self->events(prompt, configuration, sessionID, token);
                           started.stream.emplace(co_await std::move(call));
                       } catch (...) {
                           started.failure = Failure::from(std::current_exception());
                       }
                       co_return started;
                   },
                   boost::asio::use_future)
            .get();
    }

    /// Starts a run that must start.
    LocalAgentRunner::EventStream start(AgentConfiguration configuration, std::string token = "run-1",
                                        std::optional<std::string> sessionID = std::nullopt,
                                        std::string prompt = "Summarise the notes") {
        Started started = tryStart(std::move(configuration), std::move(token), std::move(sessionID), std::move(prompt));
        if (!started.stream) throw std::runtime_error("the run did not start: " + started.failure->description);
        return std::move(*started.stream);
    }

    /// "started" (the stream is kept), or the failure of events().
    std::string startFailure(AgentConfiguration configuration, std::string token = "run-1",
                             std::optional<std::string> sessionID = std::nullopt) {
        Started started = tryStart(std::move(configuration), std::move(token), std::move(sessionID));
        if (!started.stream) return started.failure->description;
        kept_.push_back(std::move(*started.stream));
        return "started";
    }

    /// The next event, nothing at the end; the stream's error is kept in `outcome`.
    std::optional<AgentEvent> next(LocalAgentRunner::EventStream& stream, Outcome& outcome,
                                   std::chrono::milliseconds limit = 20s) {
        struct Step {
            std::optional<AgentEvent> event;
            std::optional<Failure> failure;
        };
        auto future = boost::asio::co_spawn(
            io(),
            [&stream]() -> boost::asio::awaitable<Step> {
                Step step;
                try {
                    auto next = stream.next();
                    step.event = co_await std::move(next);
                } catch (...) {
                    step.failure = Failure::from(std::current_exception());
                }
                co_return step;
            },
            boost::asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            stream.cancel();  // wakes the waiting next()
            future.wait();
            ADD_FAILURE() << "no event within the limit; so far:\n" << outcome.transcript();
            return std::nullopt;
        }
        Step step = future.get();
        if (step.failure) {
            outcome.error = std::move(step.failure);
            outcome.ended = true;
            return std::nullopt;
        }
        if (!step.event) {
            outcome.ended = true;
            return std::nullopt;
        }
        outcome.events.push_back(*step.event);
        return step.event;
    }

    /// Reads until the next event whose description starts with `prefix`.
    std::optional<AgentEvent> nextMatching(LocalAgentRunner::EventStream& stream, Outcome& outcome,
                                           const std::string& prefix) {
        while (auto event = next(stream, outcome)) {
            if (describe(*event).starts_with(prefix)) return event;
        }
        return std::nullopt;
    }

    /// Reads the stream to its end.
    Outcome drain(LocalAgentRunner::EventStream& stream, Outcome outcome = {}) {
        while (next(stream, outcome)) {
        }
        return outcome;
    }

    void resolve(const std::string& id, bool allow) {
        auto self = runnerPointer();
        boost::asio::co_spawn(io(), self->resolveApproval(id, allow), boost::asio::use_future).get();
    }
    void cancel(const std::string& token) {
        auto self = runnerPointer();
        boost::asio::co_spawn(io(), self->cancel(token), boost::asio::use_future).get();
    }
    void cancel() {
        auto self = runnerPointer();
        boost::asio::co_spawn(io(), self->cancel(), boost::asio::use_future).get();
    }

    LocalAgentRunnerSettings settings;
    std::string dir;

private:
    int threadCount_;
    std::unique_ptr<boost::asio::io_context> io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::atomic<int> finishedThreads_ = 0;
    std::size_t descriptorsBefore_ = 0;
    std::shared_ptr<LocalAgentRunner> runner_;
    std::vector<LocalAgentRunner::EventStream> kept_;
};

/// The value of `name` in a recorded environment, or nothing.
inline std::optional<std::string> variable(const RuntimeJSON& record, const std::string& name) {
    const std::string* value = record["environment"][name].string();
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

inline std::vector<std::string> arguments(const RuntimeJSON& record) {
    std::vector<std::string> list;
    if (const auto* array = record["arguments"].array()) {
        for (const auto& element : *array) list.push_back(element.string() ? *element.string() : "?");
    }
    return list;
}

/// A stream-JSON line as a script command.
inline std::string line(const std::string& json) { return "line " + json; }

/// Whether process `pid` has ended (orphans that ended are reaped first).
inline bool processEnded(pid_t pid) {
    reapOrphans();
    return ::kill(pid, 0) != 0;
}

/// The process id written, as text, in file `path` (waits for it); 0 when none comes.
inline pid_t pidFromFile(const std::string& path) {
    pid_t pid = 0;
    eventually([&] {
        std::ifstream file(path);
        std::string text;
        return std::getline(file, text) && !text.empty() && (pid = std::stoi(text)) > 0;
    });
    return pid;
}

}  // namespace test
}  // namespace kelo

/// A test body run twice: on one thread, and in the "...Threaded" suite on four threads.
#define KELO_RUNNER_TEST(Suite, ThreadedSuite, Name)         \
    static void Name##Body(::kelo::test::RunnerHarness& h);  \
    TEST_F(Suite, Name) { Name##Body(*this); }               \
    TEST_F(ThreadedSuite, Name) { Name##Body(*this); }       \
    static void Name##Body(::kelo::test::RunnerHarness& h)
