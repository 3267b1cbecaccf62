// Tests of the process channel against real child programs (/bin/sh scripts and tools).
#include "kelo/runtime/AgentProcessChannel.hpp"

#include "kelo/platform/ChildProcess.hpp"
#include "support/IgnoredSIGCHLD.hpp"
#include "support/PidNamespace.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <dirent.h>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <vector>

namespace kelo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One element per line of text; long lines by their size, so a failure stays readable.
std::string transcript(const std::vector<AgentProcessOutput>& items) {
    std::string text;
    for (const auto& item : items) {
        if (item.kind == AgentProcessOutput::Case::exited) {
            text += "exited " + std::to_string(item.status) + "\n";
        } else if (item.bytes.size() > 80) {
            text += "line of " + std::to_string(item.bytes.size()) + " bytes\n";
        } else {
            text += "line " + item.bytes + "\n";
        }
    }
    return text;
}

using Output = platform::AsyncStream<AgentProcessOutput>;

// The numbers of this process's open descriptors.
std::set<std::string> openDescriptors() {
    std::set<std::string> names;
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory) return names;
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != std::to_string(own)) names.insert(name);
    }
    ::closedir(directory);
    return names;
}

// Whether this process has a child, running or not yet reaped.
bool hasChildren() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

class AgentProcessChannelTest : public ::testing::Test {
protected:
    std::unique_ptr<AgentProcessChannel> script(const std::string& text, std::string directory = "/",
                                                std::chrono::steady_clock::duration grace = 2s) {
        return std::make_unique<AgentProcessChannel>(context.get_executor(), "/bin/sh",
                                                     std::vector<std::string>{"-c", text}, std::move(directory),
                                                     Environment{{"PATH", "/usr/bin:/bin"}}, grace);
    }

    // Runs the io_context until `done` holds or the deadline passes.
    template <class Done>
    bool runUntil(Done done, std::chrono::steady_clock::duration limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            context.restart();
            context.run_one_for(deadline - now);
        }
        return true;
    }

    // Runs the io_context for all of `period`, also while it has nothing to do.
    void runFor(std::chrono::steady_clock::duration period) {
        asio::steady_timer busy(context, period);
        busy.async_wait([](const boost::system::error_code&) {});
        context.restart();
        context.run_for(period);
    }

    // Reads the output until it ends; `stopAfter` elements at most when given.
    // Starts `channel`, whose script prints a job's pid and its own on its first line, and
    // reads both into `job` and `agent` (0 when no such line comes).
    void startJobAndAgent(AgentProcessChannel& channel, Output& output, pid_t& job, pid_t& agent) {
        channel.start();
        const auto first = read(output, 1);
        job = 0;
        agent = 0;
        if (first.size() != 1) return;
        std::istringstream text(first[0].bytes);
        text >> job >> agent;
    }

    std::vector<AgentProcessOutput> read(Output& output, std::optional<std::size_t> stopAfter = {}) {
        std::vector<AgentProcessOutput> items;
        bool done = false;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                while (!stopAfter || items.size() < *stopAfter) {
                    auto item = co_await output.next();
                    if (!item) {
                        ended = true;
                        break;
                    }
                    items.push_back(std::move(*item));
                }
                done = true;
            },
            asio::detached);
        EXPECT_TRUE(runUntil([&] { return done; })) << "output did not end; so far:\n" << transcript(items);
        return items;
    }

    std::vector<AgentProcessOutput> run(AgentProcessChannel& channel) {
        auto output = channel.output();
        channel.start();
        return read(output);
    }

    // Sends `message` and runs until the send is over; its failure, if any.
    std::exception_ptr send(AgentProcessChannel& channel, RuntimeJSON message) {
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(context, channel.send(std::move(message)), [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
        EXPECT_TRUE(runUntil([&] { return done; })) << "send did not finish";
        return failure;
    }

    // Runs the channel's exit wait to its end; nothing when it failed.
    std::optional<bool> waitForExit(AgentProcessChannel& channel, std::chrono::steady_clock::duration limit) {
        std::optional<bool> exited;
        bool done = false;
        asio::co_spawn(context, channel.waitForExit(limit), [&](std::exception_ptr error, bool result) {
            if (!error) exited = result;
            done = true;
        });
        EXPECT_TRUE(runUntil([&] { return done; })) << "exit wait did not finish";
        return exited;
    }

    asio::io_context context;
    bool ended = false;
};

// Output is split on line feeds only, empty lines are skipped, the final unterminated line
// is delivered, and exactly one exit ends the stream, whatever order the ends come in.
TEST_F(AgentProcessChannelTest, LinesThenOneExit) {
    struct Case {
        const char* name;
        const char* script;
        const char* expected;
    };
    const Case cases[] = {
        {"empty line skipped, unterminated last line", R"(printf 'a\n\nb'; exit 3)", "line a\nline b\nexited 3\n"},
        {"carriage return kept", R"(printf 'x\r\ny\n')", "line x\r\nline y\nexited 0\n"},
        {"final lone carriage return", R"(printf 'y\n\r')", "line y\nline \r\nexited 0\n"},
        {"line split across reads", R"(printf ab; sleep 0.05; printf 'c\nd'; sleep 0.05; printf '\ne')",
         "line abc\nline d\nline e\nexited 0\n"},
        {"line feed apart from its text", R"(printf abc; sleep 0.05; printf '\n')", "line abc\nexited 0\n"},
        {"exit before the output ends", R"((sleep 0.3; echo late) & echo early)", "line early\nline late\nexited 0\n"},
        {"killed by a signal", R"(echo before; kill -KILL $$)", "line before\nexited 9\n"},
        {"no output at all", "exit 0", "exited 0\n"},
        {"standard error drained and discarded", R"(head -c 1000000 /dev/zero >&2; echo done)",
         "line done\nexited 0\n"},
    };
    for (const auto& c : cases) {
        ended = false;
        auto channel = script(c.script);
        EXPECT_EQ(transcript(run(*channel)), c.expected) << c.name;
        EXPECT_TRUE(ended) << c.name;
        EXPECT_FALSE(channel->running()) << c.name;
    }
}

// The child gets exactly the environment given, the arguments as they are (no shell
// between), and the working directory.
TEST_F(AgentProcessChannelTest, ChildGetsExactEnvironmentArgumentsAndDirectory) {
    ::setenv("KELO_CHANNEL_TEST_LEAK", "inherited", 1);
    AgentProcessChannel environment(context.get_executor(), "/usr/bin/env", {}, "/",
                                    Environment{{"A", "1"}, {"B", "two words"}, {"C", ""}});
    EXPECT_EQ(transcript(run(environment)), "line A=1\nline B=two words\nline C=\nexited 0\n");
    ::unsetenv("KELO_CHANNEL_TEST_LEAK");

    AgentProcessChannel arguments(context.get_executor(), "/bin/sh",
                                  {"-c", R"(pwd; printf '%s\n' "$@")", "sh", "$HOME", "a  b", ";echo no", "*"}, "/tmp",
                                  {});
    EXPECT_EQ(transcript(run(arguments)), "line /tmp\nline $HOME\nline a  b\nline ;echo no\nline *\nexited 0\n");
}

// Unfinished output beyond 8,388,608 bytes terminates the child and is dropped; exactly
// that many bytes are still one line.
TEST_F(AgentProcessChannelTest, OutputLimit) {
    auto runaway = script("exec head -c 9000000 /dev/zero");
    const auto items = run(*runaway);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(transcript({items.back()}), "exited " + std::to_string(SIGTERM) + "\n");
    std::size_t delivered = 0;
    for (const auto& item : items) delivered += item.bytes.size();
    // Only what was still in the pipe after the discard can follow, never the long line.
    EXPECT_LE(delivered, 9'000'000u - AgentProcessChannel::outputLimit);

    auto atLimit = script("exec head -c 8388608 /dev/zero");
    EXPECT_EQ(transcript(run(*atLimit)), "line of 8388608 bytes\nexited 0\n");
}

// A message is its compact JSON text, "/" written "\/", and one line feed.
TEST_F(AgentProcessChannelTest, SendWritesOneCompactLine) {
    const RuntimeJSON message = RuntimeJSON::Object{{"path", "a/b"}, {"n", 2}};
    const std::string text = R"({"n":2,"path":"a\/b"})";

    auto echo = script("exec cat");
    auto echoed = echo->output();
    echo->start();
    EXPECT_FALSE(send(*echo, message));
    echo->closeInput();
    EXPECT_EQ(transcript(read(echoed)), "line " + text + "\nexited 0\n");

    auto count = script("exec wc -c");
    auto counted = count->output();
    count->start();
    EXPECT_FALSE(send(*count, message));
    count->closeInput();
    const auto items = read(counted);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::stoul(items[0].bytes), text.size() + 1);
}

// Messages larger than the pipe, sent without waiting for each other, arrive whole and in
// the order they were sent.
TEST_F(AgentProcessChannelTest, ConcurrentSendsStayWholeAndInOrder) {
    auto echo = script("exec cat");
    auto output = echo->output();
    echo->start();
    std::vector<std::string> payloads;
    for (char letter : {'x', 'y', 'z'}) payloads.emplace_back(300'000, letter);
    int finished = 0;
    for (const auto& payload : payloads) {
        asio::co_spawn(context, echo->send(RuntimeJSON(payload)), [&](std::exception_ptr error) {
            EXPECT_FALSE(error);
            ++finished;
        });
    }
    std::vector<AgentProcessOutput> items;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await output.next()) items.push_back(std::move(*item));
        },
        asio::detached);
    ASSERT_TRUE(runUntil([&] { return finished == 3; }));
    echo->closeInput();
    ASSERT_TRUE(runUntil([&] { return !items.empty() && items.back().kind == AgentProcessOutput::Case::exited; }));
    ASSERT_EQ(items.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(items[i].bytes == "\"" + payloads[i] + "\"") << i;
}

// A write the child no longer reads fails with EPIPE; the output is still delivered.
// A value that cannot be written fails before any byte goes out.
TEST_F(AgentProcessChannelTest, FailedSends) {
    auto closed = script("exec 0<&-; echo ready; exec sleep 30");
    auto closedOutput = closed->output();
    closed->start();
    EXPECT_EQ(transcript(read(closedOutput, 1)), "line ready\n");
    const auto failure = send(*closed, RuntimeJSON::Object{{"id", 1}});
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EPIPE);
    } catch (...) {
        ADD_FAILURE() << "not a system error";
    }
    closed->terminate();
    EXPECT_EQ(transcript(read(closedOutput)), "exited " + std::to_string(SIGTERM) + "\n");

    auto echo = script("exec cat");
    auto echoed = echo->output();
    echo->start();
    EXPECT_TRUE(send(*echo, RuntimeJSON::Array{std::nan("")}));
    EXPECT_FALSE(send(*echo, RuntimeJSON("after")));
    echo->closeInput();
    EXPECT_EQ(transcript(read(echoed)), "line \"after\"\nexited 0\n");
}

// interrupt() sends SIGINT, which the child may handle; terminate() sends SIGTERM.
TEST_F(AgentProcessChannelTest, InterruptAndTerminate) {
    auto trapping = script("trap 'echo interrupted; exit 7' INT; echo ready; while :; do sleep 0.05; done");
    auto trapped = trapping->output();
    trapping->start();
    EXPECT_EQ(transcript(read(trapped, 1)), "line ready\n");
    EXPECT_TRUE(trapping->running());
    trapping->interrupt();
    EXPECT_EQ(transcript(read(trapped)), "line interrupted\nexited 7\n");
    EXPECT_FALSE(trapping->running());
    trapping->terminate();  // gone already: nothing to do

    auto sleeping = script("echo ready; exec sleep 30");
    auto slept = sleeping->output();
    sleeping->start();
    EXPECT_EQ(transcript(read(slept, 1)), "line ready\n");
    sleeping->terminate();
    EXPECT_EQ(transcript(read(slept)), "exited " + std::to_string(SIGTERM) + "\n");
}

// The exit wait tells whether the child ended within the limit and leaves it alone when it
// did not; a channel that never launched has nothing to wait for.
TEST_F(AgentProcessChannelTest, WaitForExitWithinLimit) {
    auto sleeping = script("exec sleep 30");
    auto output = sleeping->output();
    sleeping->start();
    EXPECT_EQ(waitForExit(*sleeping, 50ms), false);
    EXPECT_TRUE(sleeping->running());
    sleeping->terminate();
    EXPECT_EQ(waitForExit(*sleeping, 20s), true);
    EXPECT_FALSE(sleeping->running());
    EXPECT_EQ(transcript(read(output)), "exited " + std::to_string(SIGTERM) + "\n");
    EXPECT_EQ(waitForExit(*sleeping, 0s), true);

    auto idle = script("exit 0");
    EXPECT_EQ(waitForExit(*idle, 20s), true);
}

// A program that cannot be launched throws, and the stream ends with no element.
TEST_F(AgentProcessChannelTest, FailedLaunchEndsStreamEmpty) {
    AgentProcessChannel missing(context.get_executor(), "/nonexistent/agent", {}, "/", {});
    auto output = missing.output();
    try {
        missing.start();
        ADD_FAILURE() << "start did not throw";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    EXPECT_EQ(transcript(read(output)), "");
    EXPECT_TRUE(ended);
    EXPECT_FALSE(missing.running());
    missing.interrupt();
    missing.closeInput();
}

// The step after the spawn that the fault hook fails, and how often it has been reached.
std::string failingStep;
int failures = 0;

void failAtStep(std::string_view step) {
    if (step != failingStep) return;
    ++failures;
    throw std::system_error(EMFILE, std::generic_category(), std::string(step));
}

// A start that fails after its child was spawned throws that failure, ends the stream with no
// element, and leaves neither the child (running or unreaped) nor any descriptor behind.
TEST_F(AgentProcessChannelTest, FailedStartAfterSpawnLeavesNothingBehind) {
    ASSERT_FALSE(hasChildren()) << "an earlier test left a child";
    run(*script("exit 0"));  // the event loop opens its own descriptors on first use
    ASSERT_TRUE(runUntil([] { return !hasChildren(); }));  // the released channel's reap
    for (const char* step : {"pidfd_open", "fcntl", "exit wait", "assign input", "assign output", "assign errors"}) {
        const auto descriptors = openDescriptors();
        failingStep = step;
        failures = 0;
        platform::setChildProcessFaultHook(failAtStep);
        auto channel = script("exec sleep 30");
        auto output = channel->output();
        int error = 0;
        try {
            channel->start();
        } catch (const std::system_error& failure) {
            error = failure.code().value();
        }
        platform::setChildProcessFaultHook(nullptr);
        EXPECT_EQ(failures, 1) << step;
        EXPECT_EQ(error, EMFILE) << step;
        EXPECT_FALSE(channel->running()) << step;
        EXPECT_FALSE(hasChildren()) << step;
        EXPECT_EQ(transcript(read(output)), "") << step;
        EXPECT_TRUE(ended) << step;
        channel.reset();
        EXPECT_EQ(openDescriptors(), descriptors) << step;
        ended = false;
    }
}

// A terminated child that ignores SIGTERM gets SIGKILL one grace period later, whether it
// was terminated or its channel released.
TEST_F(AgentProcessChannelTest, TerminationEscalatesToKill) {
    auto stubborn = script("trap '' TERM; echo ready; exec sleep 30", "/", 200ms);
    auto output = stubborn->output();
    stubborn->start();
    EXPECT_EQ(transcript(read(output, 1)), "line ready\n");
    stubborn->terminate();
    EXPECT_EQ(transcript(read(output)), "exited " + std::to_string(SIGKILL) + "\n");

    auto released = script("trap '' TERM; echo $$; exec sleep 30", "/", 200ms);
    auto releasedOutput = released->output();
    released->start();
    const auto first = read(releasedOutput, 1);
    ASSERT_EQ(first.size(), 1U);
    const pid_t pid = std::stoi(first[0].bytes);
    released.reset();
    EXPECT_TRUE(runUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10s)) << "still running";
}

// The child leads a process group of its own. Once the channel has stopped it, whatever it
// started goes after it; a child that exits on its own leaves its jobs alone.
TEST_F(AgentProcessChannelTest, StoppedChildTakesItsGroupAlong) {
    struct Case {
        const char* name;
        const char* text;  // prints the job's pid first
        std::function<void(AgentProcessChannel&)> stop;
        std::string exit;
        bool jobEnds;
    };
    const std::vector<Case> cases = {
        {"interrupted", "sleep 30 & echo $!; wait", [](auto& c) { c.interrupt(); }, std::to_string(SIGINT), true},
        {"terminated, with a job that ignores SIGTERM", "(trap '' TERM; exec sleep 30) & echo $!; wait",
         [](auto& c) { c.terminate(); }, std::to_string(SIGTERM), true},
        {"exited, while its job holds the output", "sleep 30 & echo $!", [](auto& c) { c.endDescendants(); }, "0",
         true},
        {"exited on its own", "sleep 30 >/dev/null 2>&1 & echo $!", [](auto&) {}, "0", false},
        {"terminated after it exited", "sleep 30 >/dev/null 2>&1 & echo $!",
         [this](auto& c) {
             EXPECT_EQ(waitForExit(c, 10s), true);
             c.terminate();
         },
         "0", true},
        {"over the output limit, by its job, after it exited",
         "(sleep 0.3; head -c 9000000 /dev/zero; exec sleep 30) & echo $!", [](auto&) {}, "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto channel = script(c.text, "/", 300ms);
        auto output = channel->output();
        channel->start();
        const auto first = read(output, 1);
        ASSERT_EQ(first.size(), 1U);
        const pid_t job = std::stoi(first[0].bytes);
        EXPECT_NE(::getpgid(job), ::getpgid(0)) << "the job is in this process's group";
        c.stop(*channel);
        const auto rest = read(output);
        ASSERT_FALSE(rest.empty());
        // After an output limit, whatever was left in the pipe past the discarded bytes may
        // come before the exit.
        EXPECT_EQ(transcript({rest.back()}), "exited " + c.exit + "\n");
        if (std::string(c.name).find("limit") == std::string::npos) {
            EXPECT_EQ(rest.size(), 1U);
        }
        channel.reset();
        if (c.jobEnds) {
            EXPECT_TRUE(runUntil([&] { return test::hasExited(job); }, 10s)) << "the job still runs";
        } else {
            // Left alone, also past the time its group would have been given.
            std::this_thread::sleep_for(700ms);
            context.restart();
            context.poll();
            EXPECT_FALSE(test::hasExited(job));
            ::kill(job, SIGKILL);
        }
    }
}


// The child's pid is its group's id: while the channel may still signal the group, the
// system does not give that id to anyone else, so an unrelated process can never be
// signalled in the group's place. Run where the id can be asked for on purpose.
//
// A cancel after the child exited on its own, while a job it detached from the group keeps
// the output open.
TEST_F(AgentProcessChannelTest, EndedGroupAfterExitSignalsNoOneElse) {
    KELO_TEST_IN_PID_NAMESPACE();
    auto channel = script("setsid sleep 100 & echo $! $$", "/", 200ms);
    auto output = channel->output();
    pid_t job = 0;
    pid_t agent = 0;
    startJobAndAgent(*channel, output, job, agent);
    ASSERT_GT(job, 0);
    ASSERT_GT(agent, 0);
    ASSERT_TRUE(runUntil([&] { return test::hasExited(agent); }));
    runFor(100ms);  // the exit is handled

    const pid_t unrelated = test::startUnrelatedGroupLeader(agent);
    ASSERT_GT(unrelated, 0);
    EXPECT_NE(unrelated, agent) << "the agent's id was free while its group could still be signalled";
    channel->endDescendants();
    runFor(700ms);  // well past the group's SIGTERM and SIGKILL
    EXPECT_EQ(test::fateOf(unrelated), "running");

    test::killAndReap(unrelated);
    test::killAndReap(job);  // the job held the output open
    EXPECT_EQ(transcript(read(output)), "exited 0\n");
    channel.reset();
    EXPECT_TRUE(runUntil([&] { return !hasChildren(); }, 10s)) << "the agent was not reaped";
}

// The group empties while it is being ended after a termination; the id must not pass to
// another group before the group's SIGKILL is due.
TEST_F(AgentProcessChannelTest, GroupEmptiedWhileEndingSignalsNoOneElse) {
    KELO_TEST_IN_PID_NAMESPACE();
    auto channel = script("sleep 100 & echo $! $$; exec sleep 100", "/", 300ms);
    auto output = channel->output();
    pid_t job = 0;
    pid_t agent = 0;
    startJobAndAgent(*channel, output, job, agent);
    ASSERT_GT(job, 0);
    ASSERT_GT(agent, 0);
    channel->terminate();
    // Runs the channel until the group's SIGTERM has ended the job, then takes the job's
    // zombie (this process adopted it), which empties the group, with no handler in between.
    bool jobGone = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!jobGone && std::chrono::steady_clock::now() < deadline) {
        context.restart();
        context.poll();
        siginfo_t info{};
        jobGone = ::waitid(P_PID, static_cast<id_t>(job), &info, WEXITED | WNOHANG) == 0 && info.si_pid == job;
        if (!jobGone) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(jobGone) << "the job was not ended";
    const pid_t unrelated = test::startUnrelatedGroupLeader(agent);
    ASSERT_GT(unrelated, 0);
    EXPECT_NE(unrelated, agent) << "the agent's id was free while its group could still be signalled";
    runFor(900ms);  // well past the group's SIGKILL
    EXPECT_EQ(test::fateOf(unrelated), "running");
    test::killAndReap(unrelated);

    EXPECT_EQ(transcript(read(output)), "exited " + std::to_string(SIGTERM) + "\n");
    channel.reset();
    EXPECT_TRUE(runUntil([&] { return !hasChildren(); }, 10s)) << "the agent was not reaped";
}

// A released channel whose event loop goes away while its child holds out against the
// SIGTERM (an owner shutting down) kills the child and reaps it on the spot, although the
// child's exit was being waited for.
TEST_F(AgentProcessChannelTest, ChildOutlivingItsEventLoopIsReaped) {
    pid_t pid = 0;
    {
        asio::io_context loop;
        auto channel = std::make_unique<AgentProcessChannel>(
            loop.get_executor(), "/bin/sh", std::vector<std::string>{"-c", "trap '' TERM; echo $$; exec sleep 30"}, "/",
            Environment{{"PATH", "/usr/bin:/bin"}}, 20s);
        auto output = channel->output();
        channel->start();
        std::optional<AgentProcessOutput> first;
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                auto item = co_await output.next();
                first = item ? std::move(*item) : AgentProcessOutput{};
            },
            asio::detached);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!first && std::chrono::steady_clock::now() < deadline) loop.run_one_for(100ms);
        ASSERT_TRUE(first);
        pid = std::stoi(first->bytes);
        channel.reset();
        loop.restart();
        loop.run_for(100ms);  // the release is handled: SIGTERM, ignored, and the kill armed
        ASSERT_EQ(::kill(pid, 0), 0) << "the child did not hold out";
    }
    EXPECT_EQ(::kill(pid, 0), -1) << "the child is left running or a zombie";
    EXPECT_EQ(errno, ESRCH);
}

// In a process that ignores SIGCHLD, a program that exits at once may be reaped by the
// system before the channel could watch it: it is launched all the same, and its output
// ends with exactly one exit, as SIGKILL since its status is lost.
TEST_F(AgentProcessChannelTest, ChildReapedByTheSystemBeforeStartReturns) {
    const test::IgnoredSIGCHLD ignored;
    // The start's failure, if any.
    const auto startFailure = [](AgentProcessChannel& channel) -> std::string {
        try {
            channel.start();
            return {};
        } catch (const std::system_error& error) {
            return error.what();
        }
    };
    platform::setChildProcessFaultHook(test::awaitSystemReapAtPidfd);
    auto paused = script("echo quick");
    auto pausedOutput = paused->output();
    const std::string failure = startFailure(*paused);
    platform::setChildProcessFaultHook(nullptr);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(transcript(read(pausedOutput)), "line quick\nexited " + std::to_string(SIGKILL) + "\n");
    EXPECT_FALSE(paused->running());
    paused.reset();

    // Without the pause, each start races the system's reap.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto quick = script("exit 0");
        auto output = quick->output();
        ASSERT_EQ(startFailure(*quick), "");
        const auto items = read(output);
        ASSERT_EQ(items.size(), 1U);
        ASSERT_EQ(items[0].kind, AgentProcessOutput::Case::exited);
    }
}

// Releasing the channel terminates its running child, ends the stream a consumer is
// waiting on, and the child is still reaped.
TEST_F(AgentProcessChannelTest, ReleasingChannelTerminatesChild) {
    auto channel = script("echo $$; exec sleep 30");
    auto output = channel->output();
    channel->start();
    const auto first = read(output, 1);
    ASSERT_EQ(first.size(), 1u);
    const pid_t pid = std::stoi(first[0].bytes);

    std::optional<std::optional<AgentProcessOutput>> next;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { next = co_await output.next(); }, asio::detached);
    context.restart();
    context.poll();
    channel.reset();
    ASSERT_TRUE(runUntil([&] { return next.has_value(); }));
    EXPECT_FALSE(next->has_value());

    // Reaped once it is gone: the pid no longer exists, not even as a zombie.
    EXPECT_TRUE(runUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10s));
}

}  // namespace
}  // namespace kelo
