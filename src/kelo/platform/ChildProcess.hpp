// A child program launched with posix_spawn (never a shell), three pipes and a pidfd.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "kelo/platform/Environment.hpp"

namespace kelo::platform {

/// Owns one file descriptor and closes it when it goes away.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    /// Gives up ownership without closing.
    int release() noexcept;
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

/// What to launch. The environment is the child's whole environment: nothing of this
/// process's own is added.
struct ChildProcessRequest {
    std::string executable;
    std::vector<std::string> arguments;
    std::string directory;
    Environment environment;
};

/// A launched child. Its standard input, output and error are pipes whose parent ends this
/// object hands out once each; every other descriptor of this process stays out of the
/// child. The child is reaped only through `reap()`; until then its pid cannot be handed
/// on by the system, so signals go by pid, and never after the reap.
///
/// Thread-safe: `signal`, `reap` and `running` may be called from any thread.
class ChildProcess {
public:
    /// Launches the program. Throws std::system_error with the launch failure (for
    /// example ENOENT or EACCES for the executable); EINVAL when an argument, the
    /// directory or an environment entry cannot be passed to a program (a NUL byte, an
    /// empty name or a name holding "=").
    [[nodiscard]] static ChildProcess launch(const ChildProcessRequest& request);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() = default;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    /// The parent's ends (write end of standard input, read ends of output and error), all
    /// close-on-exec and non-blocking, and a pidfd that becomes readable once the child
    /// has exited. Each is handed out once; later calls give an invalid descriptor.
    FileDescriptor takeInput() noexcept { return std::move(input_); }
    FileDescriptor takeOutput() noexcept { return std::move(output_); }
    FileDescriptor takeError() noexcept { return std::move(error_); }
    FileDescriptor takePidfd() noexcept { return std::move(pidfd_); }

    /// Sends signal `number` while the child has not been reaped; false when it has been.
    bool signal(int number);

    /// Reaps the child without waiting. Gives its termination status once it has exited:
    /// the exit code, or the number of the signal that ended it. Later calls give the same
    /// status.
    std::optional<int> reap();

    /// Not yet reaped.
    [[nodiscard]] bool running();

private:
    ChildProcess() = default;

    pid_t pid_ = -1;
    FileDescriptor input_;
    FileDescriptor output_;
    FileDescriptor error_;
    FileDescriptor pidfd_;
    std::mutex mutex_;  // orders signals against the reap, so a reused pid is never signalled
    std::optional<int> status_;
};

/// Writes `bytes` to a descriptor without letting a closed reader raise SIGPIPE: a broken
/// pipe comes back as EPIPE in `error` instead, whatever this process does with the signal.
/// Returns the count written (maybe short, maybe zero with EAGAIN on a non-blocking
/// descriptor); -1 with `error` set on failure.
long writeWithoutSIGPIPE(int fd, const char* bytes, std::size_t size, int& error) noexcept;

}  // namespace kelo::platform
