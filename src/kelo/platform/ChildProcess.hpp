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
#include <sys/wait.h>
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

/// How `asyncWaitExit` leaves the child once it has exited.
enum class ExitWait : std::uint8_t {
    /// Reaps it: its pid, and its group's id, are free for the system to hand on.
    reap,
    /// Leaves it a zombie, so its pid and its group's id stay its own until `reap()`.
    keepUnreaped,
};

/// A launched child. Each standard stream is what its request asked for; the parent ends
/// of the pipes are handed out once each. Every other descriptor of this process stays out
/// of the child, and the child starts with every signal at its default and none blocked.
///
/// The child is reaped only through `reap()` or `asyncWaitExit(.., ExitWait::reap)`. Until
/// then the system hands on neither its pid nor, when it leads a group of its own, its
/// group's id (a zombie keeps both), so signals go by those ids, and never after the reap.
/// `exitStatus()` and `ExitWait::keepUnreaped` learn the exit without reaping, for an owner
/// that may still have to signal the group after its leader has exited.
///
/// A process that ignores SIGCHLD has its children reaped by the system at their exit: then
/// nothing keeps the ids after the exit, the group is signalled only while the child runs,
/// and the status is lost (it reads as SIGKILL, as for a killed child). A quick child may be
/// reaped so before `launch` returns: it is launched all the same, as one that has exited.
///
/// An object that goes away while its child is not reaped kills the child (SIGKILL; with
/// its process group first, when it has one of its own, whether or not the child has
/// exited) and reaps it, so no failure path leaves a child behind: keep the object (for
/// example inside a pending `asyncWaitExit`) for as long as the child is meant to run, and
/// reap a child whose group is to be left alone before letting go of it.
///
/// Thread-safe: `signal`, `signalGroup`, `reap`, `exitStatus`, `running` and
/// `asyncWaitExit` may be called from any thread.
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

    /// Sends signal `number` (through the pidfd) while the child has not exited; false once
    /// it has (reaped or not: a zombie has nothing to receive).
    bool signal(int number);

    /// Sends signal `number` to the child's process group (launched with `newProcessGroup`)
    /// while the child runs or is an unreaped zombie; false when there is no such group,
    /// once the child has been reaped (by us or, SIGCHLD ignored, by the system), or when
    /// the system refuses (the child left its group, and the group is gone). The group's id
    /// is the child's pid, which names this group and no other until the reap, even when
    /// every member is gone. With the leader a zombie the group never looks empty (signal 0
    /// succeeds), so that tells nothing about the other members.
    bool signalGroup(int number);

    /// Reaps the child without waiting. Gives its termination status once it has exited:
    /// the exit code, or the number of the signal that ended it. Later calls give the same
    /// status.
    std::optional<int> reap();

    /// The termination status (as `reap()`) once the child has exited, without reaping it.
    std::optional<int> exitStatus();

    /// Not yet exited.
    [[nodiscard]] bool running();

    /// Waits for the child's exit without holding a thread and gives its status (as
    /// `reap()`), reaping it or not as `wait` says; at once when it has exited already. The
    /// wait is set up by this call, which throws std::system_error when it cannot be (no
    /// descriptor left, the event loop refusing it); awaiting then only waits. Several waits
    /// may be pending at once, on any executors. Cancelling the awaiting coroutine ends the
    /// wait with operation_aborted and leaves the child alone, so "wait up to 2 s, else
    /// terminate" is this wait raced against a timer. This object must outlive the wait and
    /// must not be moved meanwhile.
    [[nodiscard]] boost::asio::awaitable<int> asyncWaitExit(boost::asio::any_io_executor executor,
                                                            ExitWait wait = ExitWait::reap);

private:
    ChildProcess() = default;

    pid_t pid_ = -1;
    bool ownGroup_ = false;
    FileDescriptor input_;
    FileDescriptor output_;
    FileDescriptor error_;
    FileDescriptor pidfd_;  // readable once the child has exited; kept for the exit waits
    std::mutex mutex_;  // orders signals against the reap, so a reused pid is never signalled
    std::optional<int> status_;  // once the child has exited
    bool reaped_ = false;

    void learnExitLocked();
    /// Whether the group's id still names the child's group: it is running, or an unreaped
    /// zombie. Learns the exit first.
    bool groupIsOursLocked();
    /// Sends `number` to the child itself, through its pidfd where it has one.
    bool sendLocked(int number);
    int waitLocked(siginfo_t& info, int options);
    /// Waits until the child has exited and reaps it.
    void reapBlockingLocked();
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
