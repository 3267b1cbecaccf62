// Tests that a process id freed by the system is never signalled: they run again inside a new
// user and pid namespace, where /proc/sys/kernel/ns_last_pid hands a chosen id to the next
// process, so a freed id can be given to an unrelated process on purpose.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kelo::test {

/// Set in the environment of a test run inside its namespace.
inline constexpr const char* pidNamespaceVariable = "KELO_TEST_IN_PID_NAMESPACE";

/// Runs `arguments` (looked up along PATH) with this process's environment and `extra`, and
/// gives its wait status; -1 when it could not be started.
inline int runProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
    entries.insert(entries.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

/// Where the current test body runs.
enum class PidNamespace : std::uint8_t {
    /// Inside its own namespace: go on with the test.
    inside,
    /// Outside: it ran inside a namespace, and its outcome has been reported here.
    ranInside,
    /// The system allows no such namespace here.
    unavailable,
};

/// Outside the namespace, runs the current test again in a new user and pid namespace
/// (`unshare -Urpf --mount-proc`, this process being the namespace's first) and reports a
/// failure there as this test's.
inline PidNamespace enterPidNamespace() {
    if (const char* inside = std::getenv(pidNamespaceVariable); inside && std::string(inside) == "1") {
        // The namespace's first process adopts every orphan anyway; say so for clarity.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        return PidNamespace::inside;
    }
    const std::vector<std::string> unshare = {"unshare", "-Urpf", "--mount-proc"};
    std::vector<std::string> probe = unshare;
    probe.insert(probe.end(), {"/bin/sh", "-c",
                               "cat /proc/sys/kernel/ns_last_pid > /proc/sys/kernel/ns_last_pid 2>/dev/null"});
    const int probed = runProgram(probe);
    if (probed == -1 || !WIFEXITED(probed) || WEXITSTATUS(probed) != 0) return PidNamespace::unavailable;

    char self[4096];
    const ssize_t size = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (size <= 0) {
        ADD_FAILURE() << "cannot find this test program";
        return PidNamespace::ranInside;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> rerun = unshare;
    rerun.emplace_back(self, static_cast<std::size_t>(size));
    rerun.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    const int status = runProgram(rerun, {std::string(pidNamespaceVariable) + "=1"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its own pid namespace (its output is above); wait status " << status;
    return PidNamespace::ranInside;
}

/// Goes on with the test body inside a new pid namespace only: outside it returns once the
/// body has run there. Where the system forbids such a namespace the test is skipped, except
/// under CI=true, where it fails.
#define KELO_TEST_IN_PID_NAMESPACE()                                                                     \
    do {                                                                                                 \
        switch (::kelo::test::enterPidNamespace()) {                                                     \
            case ::kelo::test::PidNamespace::inside: break;                                              \
            case ::kelo::test::PidNamespace::ranInside: return;                                          \
            case ::kelo::test::PidNamespace::unavailable: {                                              \
                const char* ci = std::getenv("CI");                                                      \
                if (ci && std::string(ci) == "true") FAIL() << "no user and pid namespace with a writable " \
                                                               "ns_last_pid (unshare -Urpf --mount-proc)"; \
                GTEST_SKIP() << "no user and pid namespace with a writable ns_last_pid "                 \
                                "(unshare -Urpf --mount-proc) on this system";                           \
            }                                                                                            \
        }                                                                                                \
    } while (false)

/// Starts `sleep 100` as the leader of a process group of its own, asking the system for id
/// `wanted` (which it gets only if that id is free). Inside the namespace only.
inline pid_t startUnrelatedGroupLeader(pid_t wanted) {
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << wanted - 1;
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    char sleep[] = "/bin/sleep";
    char seconds[] = "100";
    char* argv[] = {sleep, seconds, nullptr};
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, sleep, nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    return failed ? 0 : pid;
}

/// "running", or how child `pid` ended ("signal N", "exit N"), without reaping it.
inline std::string fateOf(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return "unknown";
    if (info.si_pid == 0) return "running";
    return (info.si_code == CLD_EXITED ? "exit " : "signal ") + std::to_string(info.si_status);
}

/// Kills child `pid` and reaps it.
inline void killAndReap(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
}

/// Whether process `pid` has exited: gone, or a zombie.
inline bool hasExited(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace kelo::test
