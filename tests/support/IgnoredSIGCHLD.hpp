// A host application's choice that changes how its children end: SIGCHLD ignored, and a
// way to let the system reap a child before its launch returns.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string_view>
#include <sys/wait.h>
#include <thread>

namespace kelo::test {

/// Ignores SIGCHLD while it lives, as some host applications do: the system then reaps their
/// children itself, and their ids are free at once.
class IgnoredSIGCHLD {
public:
    IgnoredSIGCHLD() {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGCHLD, &ignore, &previous_);
    }
    ~IgnoredSIGCHLD() { ::sigaction(SIGCHLD, &previous_, nullptr); }
    IgnoredSIGCHLD(const IgnoredSIGCHLD&) = delete;
    IgnoredSIGCHLD& operator=(const IgnoredSIGCHLD&) = delete;

private:
    struct sigaction previous_{};
};

/// A fault hook for the child process layer (`setChildProcessFaultHook`) that, at the step
/// right after the spawn, waits (10 s at most) until this process has no child left: with
/// SIGCHLD ignored, until the system has reaped the child just spawned.
inline void awaitSystemReapAtPidfd(std::string_view step) {
    if (step != "pidfd_open") return;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kelo::test
