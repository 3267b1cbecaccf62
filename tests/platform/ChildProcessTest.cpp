// Tests of the posix_spawn layer: launch refusals, pipes, SIGPIPE and the reap.
#include "kelo/platform/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kelo::platform {
namespace {

int launchError(const ChildProcessRequest& request) {
    try {
        (void)ChildProcess::launch(request);
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

int waitForStatus(ChildProcess& child) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (const auto status = child.reap()) return *status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "child did not exit";
    return -1;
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

}  // namespace
}  // namespace kelo::platform
