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
#include <sstream>
#include <string>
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

/// "error: <description>" for the stream's error.
inline std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return std::string("error: ") + failure.what();
    }
}

/// Everything a stream delivered, until its end.
struct Outcome {
    std::vector<AgentEvent> events;
    std::exception_ptr error;
    bool ended = false;

    [[nodiscard]] std::string transcript() const {
        std::string text;
        for (const auto& event : events) text += describe(event) + "\n";
        if (error) text += describe(error) + "\n";
        if (!ended) text += "(no end)\n";
        return text;
    }
    /// The stream's error as an AgentRuntimeError, if it is one.
    [[nodiscard]] std::optional<AgentRuntimeError> runtimeError() const {
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const AgentRuntimeError& failure) {
            return failure;
        } catch (...) {
            return std::nullopt;
        }
    }
};

/// Process ids whose parent is this process.
inline std::vector<pid_t> childProcesses(bool includeZombies = true) {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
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
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == self && (includeZombies || state != 'Z')) children.push_back(std::stoi(name));
    }
    return children;
}

inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the iterator's own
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
        // Programs get their grace period; then every one must be gone.
        if (!eventually([] { return childProcesses().empty(); })) {
            ADD_FAILURE() << "child processes left behind";
            for (const pid_t child : childProcesses()) ::kill(child, SIGKILL);
        }
        work_.reset();
        if (!eventually([this] { return finishedThreads_ == threadCount_; })) {
            ADD_FAILURE() << "work left on the io_context";
            io_->stop();
        }
        for (auto& thread : threads_) thread.join();
        io_.reset();
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore_) << "descriptors left open";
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

    LocalAgentRunner::EventStream start(AgentConfiguration configuration, std::string token = "run-1",
                                        std::optional<std::string> sessionID = std::nullopt,
                                        std::string prompt = "Summarise the notes") {
        auto self = runnerPointer();
        // Through an optional: a coroutine's result must be default-constructible, a stream is not.
        return std::move(*boost::asio::co_spawn(
                              io(),
                              [self, prompt = std::move(prompt), configuration = std::move(configuration),
                               sessionID = std::move(sessionID), token = std::move(token)]()
                                  -> boost::asio::awaitable<std::optional<LocalAgentRunner::EventStream>> {
                                  auto started = self->events(prompt, configuration, sessionID, token);
                                  co_return co_await std::move(started);
                              },
                              boost::asio::use_future)
                              .get());
    }

    /// The failure of events(), or nothing when it started a run (whose stream is then dropped).
    std::exception_ptr startFailure(AgentConfiguration configuration, std::string token = "run-1",
                                    std::optional<std::string> sessionID = std::nullopt) {
        try {
            auto stream = start(std::move(configuration), std::move(token), std::move(sessionID));
            kept_.push_back(std::move(stream));
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    }

    /// The next event, nothing at the end; the stream's error is kept in `outcome`.
    std::optional<AgentEvent> next(LocalAgentRunner::EventStream& stream, Outcome& outcome,
                                   std::chrono::milliseconds limit = 20s) {
        auto future = boost::asio::co_spawn(io(), stream.next(), boost::asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            stream.cancel();  // wakes the waiting next()
            future.wait();
            ADD_FAILURE() << "no event within the limit; so far:\n" << outcome.transcript();
            return std::nullopt;
        }
        try {
            std::optional<AgentEvent> event = future.get();
            if (event) {
                outcome.events.push_back(*event);
            } else {
                outcome.ended = true;
            }
            return event;
        } catch (...) {
            outcome.error = std::current_exception();
            outcome.ended = true;
            return std::nullopt;
        }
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

}  // namespace test
}  // namespace kelo

/// A test body run twice: on one thread, and in the "...Threaded" suite on four threads.
#define KELO_RUNNER_TEST(Suite, ThreadedSuite, Name)         \
    static void Name##Body(::kelo::test::RunnerHarness& h);  \
    TEST_F(Suite, Name) { Name##Body(*this); }               \
    TEST_F(ThreadedSuite, Name) { Name##Body(*this); }       \
    static void Name##Body(::kelo::test::RunnerHarness& h)
