// A host application's choice that changes how its children end: SIGCHLD ignored.
#pragma once

#include <csignal>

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

}  // namespace kelo::test
