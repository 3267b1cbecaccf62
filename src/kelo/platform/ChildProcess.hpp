// A child program launched with posix_spawn (never a shell), its standard streams and a pidfd.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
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

/// What one standard stream of a child is connected to.
enum class ChildStream : std::uint8_t {
    /// A fresh pipe; this process keeps the other end (`takeInput` and the like).
    pipe,
    /// The same descriptor as this process's own (a terminal, a log file, or closed).
    inherit,
    /// /dev/null: the child reads end of file and its writes go nowhere.
    null,
};

/// What to launch. The environment is the child's whole environment: nothing of this
/// process's own is added.
struct ChildProcessRequest {
    std::string executable;
    std::vector<std::string> arguments;
    std::string directory;
    Environment environment;
    ChildStream input = ChildStream::pipe;
    ChildStream output = ChildStream::pipe;
    ChildStream error = ChildStream::pipe;
    /// Starts the child in a process group of its own (its pid is the group's id), so that
    /// `signalGroup` reaches what it starts and the terminal's signals to this process's
    /// group do not.
    bool newProcessGroup = false;
};

/// A launched child. Each standard stream is what its request asked for; the parent ends
/// of the pipes are handed out once each. Every other descriptor of this process stays out
/// of the child, and the child starts with every signal at its default and none blocked.
/// The child is reaped only through `reap()` or `asyncWaitExit()`; until then its pid
/// cannot be handed on by the system, so signals go by pid, and never after the reap.
///
/// An object that goes away while its child is not reaped kills the child (SIGKILL; with
/// its process group, when it has one of its own) and reaps it, so no failure path leaves a
/// child behind: keep the object (for example inside a pending `asyncWaitExit`) for as long
/// as the child is meant to run.
///
/// Thread-safe: `signal`, `reap`, `running` and `asyncWaitExit` may be called from any
/// thread.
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
    ~ChildProcess();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    /// The parent's ends of the pipes (write end of standard input, read ends of output and
    /// error), close-on-exec and non-blocking. Each is handed out once; later calls, and
    /// streams that are not pipes, give an invalid descriptor.
    FileDescriptor takeInput() noexcept { return std::move(input_); }
    FileDescriptor takeOutput() noexcept { return std::move(output_); }
    FileDescriptor takeError() noexcept { return std::move(error_); }

    /// Sends signal `number` while the child has not been reaped; false when it has been.
    bool signal(int number);

    /// Sends signal `number` to the child's process group (launched with `newProcessGroup`);
    /// false when there is none or no member is left. The group's id is the child's pid,
    /// which the system does not hand on while the child is unreaped or any member of its
    /// group lives: once a signal finds the group empty, send no more.
    bool signalGroup(int number);

    /// Reaps the child without waiting. Gives its termination status once it has exited:
    /// the exit code, or the number of the signal that ended it. Later calls give the same
    /// status.
    std::optional<int> reap();

    /// Not yet reaped.
    [[nodiscard]] bool running();

    /// Waits for the child's exit without holding a thread, reaps it and gives its status
    /// (as `reap()`); at once when it has been reaped already. The wait is set up by this
    /// call, which throws std::system_error when it cannot be (no descriptor left, the
    /// event loop refusing it); awaiting then only waits. Several waits may be pending at
    /// once, on any executors. Cancelling the awaiting coroutine ends the wait with
    /// operation_aborted and leaves the child alone, so "wait up to 2 s, else terminate"
    /// is this wait raced against a timer. This object must outlive the wait and must not
    /// be moved meanwhile.
    [[nodiscard]] boost::asio::awaitable<int> asyncWaitExit(boost::asio::any_io_executor executor);

private:
    ChildProcess() = default;

    pid_t pid_ = -1;
    bool ownGroup_ = false;
    FileDescriptor input_;
    FileDescriptor output_;
    FileDescriptor error_;
    FileDescriptor pidfd_;  // readable once the child has exited; kept for the exit waits
    std::mutex mutex_;  // orders signals against the reap, so a reused pid is never signalled
    std::optional<int> status_;
};

/// For tests: a function called at each step after a spawn that can fail, with the step's
/// name ("pidfd_open", "fcntl", "exit wait", and the process channel's "assign input",
/// "assign output", "assign errors"). An exception it throws stands for that step's
/// failure, so tests can drive every failure path against a real child. Unset (and without
/// effect) unless a test sets it; set it while no launch runs.
using ChildProcessFaultHook = void (*)(std::string_view step);
void setChildProcessFaultHook(ChildProcessFaultHook hook) noexcept;
/// Runs the fault hook, if one is set, for `step`.
void childProcessFaultPoint(std::string_view step);

/// Writes `bytes` to a descriptor without letting a closed reader raise SIGPIPE: a broken
/// pipe comes back as EPIPE in `error` instead, whatever this process does with the signal.
/// Returns the count written (maybe short, maybe zero with EAGAIN on a non-blocking
/// descriptor); -1 with `error` set on failure.
long writeWithoutSIGPIPE(int fd, const char* bytes, std::size_t size, int& error) noexcept;

}  // namespace kelo::platform
