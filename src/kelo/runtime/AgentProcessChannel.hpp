// AgentProcessChannel: one agent program as a child process, JSON lines in, byte lines out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelo/platform/AsyncStream.hpp"
#include "kelo/platform/Environment.hpp"
#include "kelo/runtime/RuntimeJSON.hpp"

namespace kelo {

/// One element of a channel's output: a line of the child's standard output, or its end.
struct AgentProcessOutput {
    enum class Case : std::uint8_t { line, exited };

    /// One line of standard output without its line feed; raw bytes, never empty. A
    /// carriage return before the line feed stays part of the line.
    [[nodiscard]] static AgentProcessOutput line(std::string bytes) { return {Case::line, std::move(bytes), 0}; }
    /// The child's termination status (its exit code, or the number of the signal that
    /// ended it). Always the last element.
    [[nodiscard]] static AgentProcessOutput exited(std::int32_t status) { return {Case::exited, {}, status}; }

    Case kind = Case::line;
    std::string bytes;  // the line; empty for `exited`
    std::int32_t status = 0;  // the status; 0 for `line`

    friend bool operator==(const AgentProcessOutput&, const AgentProcessOutput&) = default;
};

/// Runs one agent program. Writes one JSON value per line to its standard input and
/// delivers its standard output as non-empty lines, then exactly one `exited` once both the
/// output has ended and the child has exited. Standard error is read and discarded.
///
/// The child's environment is exactly the one given. Output that stays unfinished (no line
/// feed) beyond `outputLimit` bytes terminates the child and is discarded. Releasing the
/// channel terminates a child that still runs and finishes the output stream; the child is
/// still reaped once it is gone. The output stream belongs to its consumer, which may keep
/// reading it after the channel is gone.
///
/// The child runs in a process group of its own. Once it has been stopped (interrupted,
/// terminated, its descendants ended, or its output over the limit), whatever is left of its
/// group after its exit gets SIGTERM and, one grace period later, SIGKILL, also when the
/// child had exited before the stop; a child that exits on its own, or that is terminated
/// with `Descendants::leave`, leaves its group alone. A terminated child still running one
/// grace period later gets SIGKILL (its group, unless left alone, SIGTERM just before), also
/// after the channel is gone. A group that cannot be signalled (the child left it) ends
/// nothing and holds nothing up: the child is still terminated, reported and reaped.
///
/// The group's id is the child's pid, which the system may give to another group once the
/// child is reaped and the group's other members are gone. So the child is not reaped while
/// its group may still be signalled: after its exit (reported at once, as `exited`) it stays
/// a zombie until its group has been ended, or, for a group left alone, until the channel is
/// released. A released channel always reaps its child in the end. In a process that
/// ignores SIGCHLD the system reaps the child at its exit, so its group is signalled only
/// while the child runs (at the SIGKILL, say), and its status reads as SIGKILL.
///
/// Threads: `start`, `send`, `closeInput`, `output` and `waitForExit` are called one at a
/// time on the executor given at construction (the owner's strand); `interrupt`,
/// `terminate`, `endDescendants`, `running` and the destructor may be called from anywhere. The channel's
/// own read and exit handlers run on that executor too and share nothing with those calls
/// but what its lock guards, so the executor may be a strand of a multi-threaded
/// io_context.
class AgentProcessChannel {
public:
    /// Unfinished output allowed before the child is terminated.
    static constexpr std::size_t outputLimit = 8'388'608;

    /// Prepares the child; nothing starts until `start()`. `executable` is a file path
    /// (never looked up along PATH); `arguments` reach the program as they are, with no
    /// shell in between; `directory` is its working directory. `grace` is how long a
    /// terminated child, and then what is left of its group, may take to go.
    AgentProcessChannel(boost::asio::any_io_executor executor, std::string executable,
                        std::vector<std::string> arguments, std::string directory,
                        Environment environment,
                        std::chrono::steady_clock::duration grace = std::chrono::seconds(2));
    ~AgentProcessChannel();
    AgentProcessChannel(const AgentProcessChannel&) = delete;
    AgentProcessChannel& operator=(const AgentProcessChannel&) = delete;

    /// Launches the child. A launch failure is thrown as the system reports it
    /// (std::system_error); the output stream is then finished without `exited`, and no
    /// child or descriptor of it is left behind.
    void start();

    /// Writes `message` as its compact JSON text and one line feed. Messages are written
    /// whole and in the order `send` was called, never interleaved. Throws the writer's
    /// error for a non-finite number before writing anything, and std::system_error when
    /// the write fails (EPIPE once the child no longer reads its input).
    [[nodiscard]] boost::asio::awaitable<void> send(RuntimeJSON message);

    /// Closes the child's standard input. Never fails; nothing is sent afterwards.
    void closeInput() noexcept;

    /// What a termination does to the processes that the child started.
    enum class Descendants : std::uint8_t {
        /// Whatever is left of the child's group is ended after its exit.
        end,
        /// The group is left alone, also when the channel is released before the child has
        /// gone: the program finished its work, and what it left running is not ours to end.
        leave,
    };

    /// SIGINT to the child, if it still runs, sent before this call returns; its group is
    /// ended after its exit (at once when it has exited), by signals sent on the channel's own
    /// strand, soon after the call.
    void interrupt() noexcept;
    /// SIGTERM to the child, if it still runs, and SIGKILL if it still runs one grace period
    /// later; its group is ended after its exit (at once when it has exited), or at the
    /// SIGKILL, unless `descendants` is `leave`.
    void terminate(Descendants descendants = Descendants::end) noexcept;
    /// Ends whatever the child started once the child has exited, at once if it has already
    /// (its output may be held open by a job it left behind). Sends the child nothing.
    void endDescendants() noexcept;
    /// Launched and not yet exited.
    [[nodiscard]] bool running() const noexcept;

    /// Waits until the child has exited, for at most `limit`. True once it
    /// has (also when it was never launched), false when `limit` passed first; the child
    /// is left alone either way, so a grace period is `if (!co_await waitForExit(2s))
    /// terminate();`. Cancelling the awaiting coroutine throws operation_aborted. The
    /// channel's parts stay alive while this waits.
    [[nodiscard]] boost::asio::awaitable<bool> waitForExit(std::chrono::steady_clock::duration limit);

    /// The output stream, handed to its one consumer by value: it stays readable after the
    /// channel is released (it then ends once the buffered elements are read). Handed out
    /// once; a later call gives a stream that ends at once.
    [[nodiscard]] platform::AsyncStream<AgentProcessOutput> output();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelo
