// Tests of the posix_spawn layer: launch refusals, standard streams, SIGPIPE, the reap and
// the asynchronous exit wait.
#include "kelo/platform/ChildProcess.hpp"

#include "support/IgnoredSIGCHLD.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>

namespace kelo::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int launchError(const ChildProcessRequest& request) {
    try {
        (void)ChildProcess::launch(request);
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

/// Reaps `job`, a descendant this process adopted as a subreaper, once it has ended (10 s at
/// most); its end as waitid gives it, or si_pid 0 when it did not end.
siginfo_t reapAdopted(pid_t job) {
    siginfo_t info{};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        info = {};
        if (::waitid(P_PID, static_cast<id_t>(job), &info, WEXITED | WNOHANG) != 0 || info.si_pid != 0) break;
        std::this_thread::sleep_for(10ms);
    }
    return info;
}

int waitForStatus(ChildProcess& child) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (const auto status = child.reap()) return *status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "child did not exit";
    return -1;
}

// Everything a pipe end gives until end of file (the child's other ends must be closed).
std::string readAll(const FileDescriptor& fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        pollfd ready{fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) {
            ADD_FAILURE() << "no end of file";
            return text;
        }
        const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
        if (count > 0) {
            text.append(chunk, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EAGAIN) {
            return text;
        }
    }
}

// What this process's descriptor `fd` refers to, as /proc shows it; empty when closed.
std::string target(int fd) {
    char path[4096];
    const ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    return size > 0 ? std::string(path, static_cast<std::size_t>(size)) + "\n" : std::string();
}

// Runs `wait` to its end on `context`; its status, or nothing when it failed.
template <class Wait>
std::optional<int> runWait(asio::io_context& context, Wait wait) {
    context.restart();
    std::optional<int> status;
    asio::co_spawn(context, std::move(wait), [&](std::exception_ptr error, int result) {
        if (!error) status = result;
    });
    context.run();
    return status;
}

/// Races an exit wait of `child` against a timer of `limit`; true when the timer won (the wait
/// then was cancelled, leaving its descriptor's flags behind).
bool timerWinsOverExitWait(ChildProcess& child, ExitWait wait, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context context;
    const auto winner = runWait(context, [&child, wait, limit]() -> asio::awaitable<int> {
        const auto executor = co_await asio::this_coro::executor;
        auto exit = child.asyncWaitExit(executor, wait);
        asio::steady_timer timer(executor, limit);
        auto expiry = timer.async_wait(asio::use_awaitable);
        auto race = std::move(exit) || std::move(expiry);
        const auto result = co_await std::move(race);
        co_return static_cast<int>(result.index());
    });
    return winner == 1;
}

// Launch requests that no program could receive are refused before anything runs.
TEST(ChildProcessTest, RefusesWhatCannotBePassed) {
    const ChildProcessRequest base{"/bin/true", {}, "/", {}};
    struct Case {
        const char* name;
        ChildProcessRequest request;
        int error;
    };
    const Case cases[] = {
        {"missing file", {"/nonexistent/kelo-agent", {}, "/", {}}, ENOENT},
        {"directory as program", {"/tmp", {}, "/", {}}, EACCES},
        {"NUL in an argument", {"/bin/true", {std::string("a\0b", 3)}, "/", {}}, EINVAL},
        {"empty variable name", {"/bin/true", {}, "/", {{"", "x"}}}, EINVAL},
        {"equals sign in a name", {"/bin/true", {}, "/", {{"A=B", "x"}}}, EINVAL},
        {"NUL in a value", {"/bin/true", {}, "/", {{"A", std::string("x\0y", 3)}}}, EINVAL},
        {"missing working directory", {"/bin/true", {}, "/nonexistent/folder", {}}, ENOENT},
    };
    for (const auto& c : cases) EXPECT_EQ(launchError(c.request), c.error) << c.name;
    EXPECT_EQ(launchError(base), 0);
}

// Writing to a child that closed its input reports EPIPE instead of raising SIGPIPE,
// even while SIGPIPE has its default (fatal) disposition.
TEST(ChildProcessTest, BrokenPipeIsAnErrorNotASignal) {
    const auto previous = ::signal(SIGPIPE, SIG_DFL);
    auto child = ChildProcess::launch({"/bin/sh", {"-c", "exec 0<&-; echo closed; exec sleep 30"}, "/", {}});
    auto input = child.takeInput();
    auto output = child.takeOutput();
    pollfd ready{output.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);

    int error = 0;
    const long written = writeWithoutSIGPIPE(input.get(), "x\n", 2, error);
    EXPECT_EQ(written, -1);
    EXPECT_EQ(error, EPIPE);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

    EXPECT_TRUE(child.signal(SIGTERM));
    EXPECT_EQ(waitForStatus(child), SIGTERM);
    ::signal(SIGPIPE, previous);
}

// Once reaped, the child is no longer signalled and keeps reporting its status.
TEST(ChildProcessTest, ReapedChildIsNotSignalled) {
    auto child = ChildProcess::launch({"/bin/sh", {"-c", "exit 4"}, "/", {}});
    EXPECT_EQ(waitForStatus(child), 4);
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(child.signal(SIGTERM));
    EXPECT_EQ(child.reap(), 4);
}

// A relative program path is taken from this process's directory, not the child's.
TEST(ChildProcessTest, RelativeExecutableResolvesAgainstOwnDirectory) {
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir("/bin"), 0);
    int status = -1;
    try {
        auto child = ChildProcess::launch({"sh", {"-c", "exit 5"}, "/tmp", {}});
        status = waitForStatus(child);
    } catch (...) {
        ADD_FAILURE() << "launch failed";
    }
    ASSERT_EQ(::chdir(here), 0);
    EXPECT_EQ(status, 5);
}

// Each standard stream is a pipe, this process's own descriptor or /dev/null, as asked; the
// child reports what its descriptors 0 to 2 are through the one stream left a pipe.
TEST(ChildProcessTest, StandardStreamsAsAsked) {
    struct Case {
        const char* name;
        ChildStream input;
        ChildStream output;
        ChildStream error;
        const char* script;  // writes to the stream that is a pipe (what it reads before redirecting)
        std::string expected;
    };
    const Case cases[] = {
        {"null input, inherited output", ChildStream::null, ChildStream::inherit, ChildStream::pipe,
         R"(fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); printf '%s\n' "$fds" >&2)", "/dev/null\n" + target(STDOUT_FILENO)},
        {"inherited input, null error", ChildStream::inherit, ChildStream::pipe, ChildStream::null,
         R"(fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/2); printf '%s\n' "$fds")", target(STDIN_FILENO) + "/dev/null\n"},
    };
    for (const auto& c : cases) {
        ChildProcessRequest request{"/bin/sh", {"-c", c.script}, "/", {{"PATH", "/usr/bin:/bin"}}};
        request.input = c.input;
        request.output = c.output;
        request.error = c.error;
        auto child = ChildProcess::launch(request);
        auto input = child.takeInput();
        auto output = child.takeOutput();
        auto error = child.takeError();
        EXPECT_EQ(input.valid(), c.input == ChildStream::pipe) << c.name;
        EXPECT_EQ(output.valid(), c.output == ChildStream::pipe) << c.name;
        EXPECT_EQ(error.valid(), c.error == ChildStream::pipe) << c.name;
        EXPECT_EQ(readAll(output.valid() ? output : error), c.expected) << c.name;
        input.reset();
        waitForStatus(child);
    }
}

// The child gets descriptors 0 to 2 only, even those this process left without
// close-on-exec, and every signal at its default and none blocked.
TEST(ChildProcessTest, NothingElseInherited) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaked, 0);
    const auto previous = ::signal(SIGINT, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, &usr1, &mask);

    auto child = ChildProcess::launch(
        {"/bin/sh", {"-c", R"(ls /proc/$$/fd; exec sed -n 's/^Sig\(Blk\|Ign\):\t/0x/p' /proc/self/status)"}, "/",
         {{"PATH", "/usr/bin:/bin"}}});
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::signal(SIGINT, previous);
    ::close(leaked);
    auto output = child.takeOutput();
    const std::string text = readAll(output);
    EXPECT_EQ(waitForStatus(child), 0);
    ASSERT_EQ(text.substr(0, 6), "0\n1\n2\n");
    std::size_t end = 0;
    const auto blocked = std::stoull(text.substr(6), &end, 16);
    const auto ignored = std::stoull(text.substr(6 + end), nullptr, 16);
    EXPECT_EQ(blocked, 0u);
    // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored in the child
    // when this process has handlers for them; those are not ours to give.
    constexpr unsigned long long glibcInternal = (1ull << 31) | (1ull << 32);
    EXPECT_EQ(ignored & ~glibcInternal, 0u) << std::hex << ignored;
}

// A child asked to lead a process group of its own does, and what it starts is in that
// group; a child that goes with its object takes its group along. A child left in this
// process's group has no group to signal.
TEST(ChildProcessTest, ProcessGroupOfItsOwn) {
    // The job becomes this process's child once its parent is gone, so its end can be read.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ChildProcessRequest request{"/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, "/", {{"PATH", "/usr/bin:/bin"}}};
    request.newProcessGroup = true;
    std::optional<ChildProcess> leader(ChildProcess::launch(request));
    EXPECT_EQ(::getpgid(leader->pid()), leader->pid());
    auto output = leader->takeOutput();
    pollfd ready{output.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    char text[32] = {};
    ASSERT_GT(::read(output.get(), text, sizeof text - 1), 0);
    const pid_t job = std::atoi(text);
    EXPECT_EQ(::getpgid(job), leader->pid());
    EXPECT_TRUE(leader->signalGroup(0));
    leader.reset();
    const siginfo_t info = reapAdopted(job);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(info.si_pid, job) << "the job outlived its group's leader";
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGKILL);

    auto plain = ChildProcess::launch({"/bin/sh", {"-c", "exit 0"}, "/", {}});
    EXPECT_FALSE(plain.signalGroup(0));
    EXPECT_EQ(waitForStatus(plain), 0);
}

// The asynchronous wait gives the status as the reap does (exit code or signal), and at
// once for a child that has been reaped already.
TEST(ChildProcessTest, AsyncWaitExitGivesStatus) {
    asio::io_context context;
    auto exiting = ChildProcess::launch({"/bin/sh", {"-c", "exit 4"}, "/", {}});
    EXPECT_EQ(runWait(context, exiting.asyncWaitExit(context.get_executor())), 4);
    EXPECT_FALSE(exiting.running());
    EXPECT_EQ(runWait(context, exiting.asyncWaitExit(context.get_executor())), 4);

    auto killed = ChildProcess::launch({"/bin/sh", {"-c", "kill -KILL $$"}, "/", {}});
    EXPECT_EQ(runWait(context, killed.asyncWaitExit(context.get_executor())), SIGKILL);
}

// The exit learnt without the reap leaves the child a zombie: its pid and its group's id stay
// its own, so the group may still be signalled, until the reap. An object dropped with its
// child exited but unreaped still ends the group first.
TEST(ChildProcessTest, ExitLearntWithoutReapKeepsItsIds) {
    // The job becomes this process's child once its parent is gone, so its end can be read.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    asio::io_context context;
    ChildProcessRequest request{"/bin/sh", {"-c", "sleep 30 >/dev/null & echo $!; exit 3"}, "/",
                                {{"PATH", "/usr/bin:/bin"}}};
    request.newProcessGroup = true;
    std::optional<ChildProcess> leader(ChildProcess::launch(request));
    const pid_t pid = leader->pid();
    const std::string text = readAll(leader->takeOutput());
    const pid_t job = std::atoi(text.c_str());
    ASSERT_GT(job, 0);
    EXPECT_EQ(runWait(context, leader->asyncWaitExit(context.get_executor(), ExitWait::keepUnreaped)), 3);
    EXPECT_EQ(leader->exitStatus(), 3);
    EXPECT_FALSE(leader->running());
    EXPECT_FALSE(leader->signal(SIGTERM));  // nothing to receive it
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, pid) << "not left a zombie";
    EXPECT_TRUE(leader->signalGroup(0));
    EXPECT_EQ(runWait(context, leader->asyncWaitExit(context.get_executor(), ExitWait::keepUnreaped)), 3);

    leader.reset();
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    info = reapAdopted(job);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(info.si_pid, job) << "the job outlived its group's leader";
    EXPECT_EQ(info.si_status, SIGKILL);

    // Once reaped, the group is no longer its own to signal.
    request.arguments = {"-c", "exit 3"};
    auto reaped = ChildProcess::launch(request);
    EXPECT_EQ(waitForStatus(reaped), 3);
    EXPECT_FALSE(reaped.signalGroup(0));
    EXPECT_EQ(reaped.exitStatus(), 3);
}

// In a process that ignores SIGCHLD the system reaps the child at its exit, and nothing keeps
// its ids: its group is signalled while it runs, never after, and its lost status reads as
// SIGKILL. Dropping it then waits for nothing and signals nothing.
TEST(ChildProcessTest, ChildReapedByTheSystem) {
    struct sigaction previous{};
    ::sigaction(SIGCHLD, nullptr, &previous);
    std::signal(SIGCHLD, SIG_IGN);
    asio::io_context context;
    ChildProcessRequest request{"/bin/sh", {"-c", "read line; exit 3"}, "/", {{"PATH", "/usr/bin:/bin"}}};
    request.newProcessGroup = true;
    std::optional<ChildProcess> child(ChildProcess::launch(request));
    const FileDescriptor input = child->takeInput();
    EXPECT_TRUE(child->running());
    EXPECT_TRUE(child->signalGroup(0));
    ASSERT_EQ(::write(input.get(), "go\n", 3), 3);
    EXPECT_EQ(runWait(context, child->asyncWaitExit(context.get_executor(), ExitWait::keepUnreaped)), SIGKILL);
    EXPECT_FALSE(child->running());
    EXPECT_FALSE(child->signal(SIGTERM));
    EXPECT_FALSE(child->signalGroup(0));
    EXPECT_EQ(child->reap(), SIGKILL);
    child.reset();
    ::sigaction(SIGCHLD, &previous, nullptr);
}

// A child that the system reaps before launch() could open its pidfd (SIGCHLD ignored, a
// program that exits at once) is launched all the same, as exited with its status lost: it
// reads as SIGKILL, its exit wait ends at once, and nothing is signalled by its freed pid.
TEST(ChildProcessTest, ChildReapedByTheSystemBeforeLaunchReturns) {
    const test::IgnoredSIGCHLD ignoring;
    asio::io_context context;
    {
        setChildProcessFaultHook(test::awaitSystemReapAtPidfd);
        ChildProcessRequest request{"/bin/true", {}, "/", {}};
        request.newProcessGroup = true;
        std::optional<ChildProcess> child;
        try {
            child.emplace(ChildProcess::launch(request));
        } catch (const std::system_error& error) {
            ADD_FAILURE() << "launch failed: " << error.what();
        }
        setChildProcessFaultHook(nullptr);
        ASSERT_TRUE(child);
        EXPECT_FALSE(child->running());
        EXPECT_EQ(child->exitStatus(), SIGKILL);
        EXPECT_FALSE(child->signal(SIGTERM));
        EXPECT_FALSE(child->signalGroup(SIGTERM));
        EXPECT_EQ(runWait(context, child->asyncWaitExit(context.get_executor(), ExitWait::keepUnreaped)), SIGKILL);
        EXPECT_EQ(runWait(context, child->asyncWaitExit(context.get_executor())), SIGKILL);
        EXPECT_EQ(child->reap(), SIGKILL);
    }
    // Without the pause, each launch races the system's reap.
    for (int round = 0; round < 300; ++round) {
        std::optional<ChildProcess> child;
        try {
            child.emplace(ChildProcess::launch({"/bin/true", {}, "/", {}}));
        } catch (const std::system_error& error) {
            FAIL() << "round " << round << ": launch failed: " << error.what();
        }
        const auto status = runWait(context, child->asyncWaitExit(context.get_executor()));
        EXPECT_TRUE(status == 0 || status == SIGKILL) << "round " << round;
    }
}

// "Wait up to a limit, else terminate": the wait raced against a timer leaves the child
// running when the timer wins.
TEST(ChildProcessTest, AsyncWaitExitRacedByTimerLeavesChild) {
    auto child = ChildProcess::launch({"/bin/sh", {"-c", "exec sleep 30"}, "/", {}});
    EXPECT_TRUE(timerWinsOverExitWait(child, ExitWait::reap, 50ms));
    EXPECT_TRUE(child.running());
    EXPECT_TRUE(child.signal(SIGTERM));
    asio::io_context context;
    EXPECT_EQ(runWait(context, child.asyncWaitExit(context.get_executor())), SIGTERM);
}

// Waits on several threads, each on an executor of its own, all see the one exit while
// another thread signals and asks whether the child runs.
TEST(ChildProcessThreaded, ExitWaitsOnSeveralThreads) {
    auto child = ChildProcess::launch({"/bin/sh", {"-c", "exec sleep 30"}, "/", {}});
    std::optional<int> statuses[4];
    std::thread waiters[4];
    asio::io_context contexts[4];
    for (int i = 0; i < 4; ++i) {
        auto wait = child.asyncWaitExit(contexts[i].get_executor());
        waiters[i] = std::thread(
            [&, i, wait = std::move(wait)]() mutable { statuses[i] = runWait(contexts[i], std::move(wait)); });
    }
    std::thread asker([&] {
        while (child.running()) std::this_thread::sleep_for(1ms);
    });
    EXPECT_TRUE(child.signal(SIGTERM));
    for (auto& waiter : waiters) waiter.join();
    asker.join();
    for (const auto& status : statuses) EXPECT_EQ(status, SIGTERM);
    EXPECT_FALSE(child.signal(SIGTERM));
}

// A child whose object goes away unreaped is killed and reaped on the spot: it neither
// runs on unowned nor stays a zombie, also once an exit wait has left its pidfd non-blocking.
TEST(ChildProcessTest, DroppedChildIsKilledAndReaped) {
    struct Case {
        const char* name;
        std::optional<ExitWait> waitedFor;  // an exit wait that a timer won, first
        bool ownGroup;
    };
    const Case cases[] = {
        {"never waited for", std::nullopt, false},
        {"after an exit wait", ExitWait::reap, false},
        {"after an exit wait without the reap", ExitWait::keepUnreaped, false},
        {"leading its own group, after an exit wait", ExitWait::keepUnreaped, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = -1;
        {
            ChildProcessRequest request{"/bin/sh", {"-c", "exec sleep 30"}, "/", {}};
            request.newProcessGroup = c.ownGroup;
            auto child = ChildProcess::launch(request);
            pid = child.pid();
            if (c.waitedFor) {
                EXPECT_TRUE(timerWinsOverExitWait(child, *c.waitedFor, 20ms));
            }
        }
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

}  // namespace
}  // namespace kelo::platform
