// LocalAgentRunner: runs one request of the employee at a time on a local agent program
// (Codex in app-server mode, Claude Code in a stream run) and reports it as a stream of events.
#pragma once

#include "kelo/platform/AsyncStream.hpp"
#include "kelo/platform/OneShot.hpp"
#include "kelo/runtime/AgentApproval.hpp"
#include "kelo/runtime/AgentApprovalServer.hpp"
#include "kelo/runtime/AgentConfiguration.hpp"
#include "kelo/runtime/AgentEvent.hpp"
#include "kelo/runtime/AgentProcessChannel.hpp"
#include "kelo/runtime/AgentRuntimeError.hpp"
#include "kelo/runtime/AgentSession.hpp"
#include "kelo/runtime/RuntimeJSON.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

/// The runner's durations. The program always uses the defaults; tests shrink them.
struct LocalAgentRunnerSettings {
    /// How long a program may go on after a cancel or a clean end before it is terminated.
    std::chrono::steady_clock::duration terminationGrace = std::chrono::seconds(2);
    /// An unanswered Claude Code approval is declined this long after it arrived; shorter
    /// than the "/approve" endpoint's connection limit, so the tool server gets the answer.
    std::chrono::steady_clock::duration approvalTimeout = std::chrono::seconds(290);
    /// How long one Codex request waits for its response.
    std::chrono::steady_clock::duration codexRequestTimeout = std::chrono::seconds(45);
    /// The deadlines of a Claude Code run's "/approve" endpoint.
    AgentApprovalServerSettings approvalServer;
};

/// An actor: every operation runs on the runner's own strand, one at a time, and a step
/// that waits lets other steps run before it continues; every step of a run carries the
/// run's token and does nothing once the token is no longer the current run's. A run ends
/// exactly once, in finish().
///
/// Tasks of a run: a worker that starts the program, a reader of its output, a task that
/// cancels the run when the consumer cancels or drops the event stream, one automatic
/// decline per Claude Code approval (holds the runner weakly; the run never cancels it, only
/// its answer or the runner's release ends it early), a timeout per Codex request and the
/// grace before the program is terminated (holds the channel, not the runner).
///
/// Make it with make(); the desktop side owns it. Releasing it during a run ends the run's
/// stream with interrupted, declines the approvals still waiting, stops the "/approve"
/// endpoint and terminates the program (SIGKILL after the grace period), and ends what the
/// program started, also when the program has exited and only its jobs hold the run open.
///
/// What a program started (a background job of its shell tool) ends with a run ended from
/// outside the program: a cancel, the runner's release, the output limit, a failure or
/// timeout of the runner's own. A run whose end the program reports itself, successful or
/// not, leaves those jobs running; only the program is terminated if it lingers.
///
/// On an io_context run by several threads, await its operations from a coroutine that runs on
/// a strand: a cancellation of the awaiting coroutine (a call raced against a timeout, say) must
/// be emitted where that coroutine runs, as Asio requires.
class LocalAgentRunner : public std::enable_shared_from_this<LocalAgentRunner> {
public:
    using EventStream = platform::AsyncStream<AgentEvent>;

    /// The failure text of a Claude Code run whose program exits before its result.
    static constexpr std::string_view claudeExitText =
        "Claude Code exited before returning a result. Check its direct sign-in and update the CLI to version "
        "2.1.259 or later for Kelo's restricted execution and permission controls.";

    /// An idle runner whose steps run on a strand over `executor`.
    [[nodiscard]] static std::shared_ptr<LocalAgentRunner> make(boost::asio::any_io_executor executor,
                                                                LocalAgentRunnerSettings settings = {});
    ~LocalAgentRunner();
    LocalAgentRunner(const LocalAgentRunner&) = delete;
    LocalAgentRunner& operator=(const LocalAgentRunner&) = delete;

    /// Starts one run and returns its event stream at once; the stream ends after the run
    /// (normally, or with the run's error). Fails before anything changes, in this order:
    /// operation_aborted when the calling coroutine is already cancelled, then
    /// AgentRuntimeError alreadyRunning, executableMissing, workingDirectoryMissing,
    /// sourceSessionMissing. `sessionID` is the agent session to continue; `runToken`
    /// identifies the run for cancel(runToken).
    [[nodiscard]] boost::asio::awaitable<EventStream> events(std::string prompt, AgentConfiguration configuration,
                                                             std::optional<std::string> sessionID,
                                                             std::string runToken);

    /// Answers the queued approval `id`: allowed only when `allow`, the request can be
    /// allowed and the run is not a private Slack run. An unknown or answered id is ignored.
    boost::asio::awaitable<void> resolveApproval(std::string id, bool allow);

    /// Interrupts the current run, if any.
    boost::asio::awaitable<void> cancel();
    /// Interrupts the run `runToken` if it is the current one.
    boost::asio::awaitable<void> cancel(std::string runToken);

    /// notSignedIn for a failure text holding a sign-in phrase (any letter case), otherwise
    /// providerFailure with the text's first 800 characters.
    [[nodiscard]] static AgentRuntimeError providerError(std::string_view text, AgentProvider provider);

    /// The activity line for a Claude Code tool.
    [[nodiscard]] static std::string claudeActivity(std::string_view toolName);

    /// The response to a Codex approval request of `method` and whether it counts as
    /// approved: permission and elicitation requests are always declined.
    [[nodiscard]] static std::pair<RuntimeJSON, bool> codexApprovalResult(std::string_view method, bool approved);

private:
    /// Tests look at the approval queue through it.
    friend struct LocalAgentRunnerTestAccess;
    /// The fuzz target of the output handling opens runs without a program and hands their
    /// lines to receive() through it.
    friend struct LocalAgentRunnerLineFuzzAccess;

    /// A spawned task that can be cancelled, through its cancellation signal, on the strand.
    struct TaskHandle {
        std::shared_ptr<boost::asio::cancellation_signal> signal;
        void cancel() const;
    };

    /// How a queued approval is answered.
    struct PendingApproval {
        enum class Kind : std::uint8_t { codex, claude };
        Kind kind = Kind::claude;
        /// codex: the request's JSON-RPC id as received, and its method.
        RuntimeJSON requestID;
        std::string method;
        /// claude: hands the decision to the waiting "/approve" handler.
        platform::OneShot<bool> decision;
        /// claude: the automatic decline, ended early once the request has its answer.
        std::optional<TaskHandle> automaticDecline;

        static PendingApproval codex(RuntimeJSON id, std::string method) {
            PendingApproval pending;
            pending.kind = Kind::codex;
            pending.requestID = std::move(id);
            pending.method = std::move(method);
            return pending;
        }
        static PendingApproval claude(platform::OneShot<bool> decision) {
            PendingApproval pending;
            pending.decision = std::move(decision);
            return pending;
        }
    };

    LocalAgentRunner(boost::asio::any_io_executor executor, LocalAgentRunnerSettings settings);

    /// Runs `body(self)` on the strand and hands back its result.
    template <class T, class Body>
    boost::asio::awaitable<T> enter(Body body);

    // Life cycle.
    EventStream startRun(std::string prompt, AgentConfiguration configuration, std::optional<std::string> sessionID,
                         std::string runToken);
    /// Makes `runToken` the current run with the checked `configuration` and gives its stream.
    EventStream openRun(const AgentConfiguration& configuration, const std::string& runToken);
    [[nodiscard]] static AgentConfiguration validated(AgentConfiguration configuration);
    void startChannel(const AgentConfiguration& configuration, std::vector<std::string> arguments,
                      const std::string& run);
    void startReader(std::shared_ptr<AgentProcessChannel> channel, std::string run);
    void receive(AgentProcessOutput item, const std::string& run);
    boost::asio::awaitable<void> cancelRun(std::string run);
    /// Who ended a run: what the program left running (its jobs) ends only with a run ended
    /// from outside the program.
    enum class EndedBy : std::uint8_t {
        /// A cancel, the runner's release, a failure or timeout of the runner's own.
        runner,
        /// The program reported the end of its run, as success or failure.
        program,
    };
    void finish(const std::string& run, std::exception_ptr error, bool terminate, EndedBy endedBy = EndedBy::runner);
    void startGrace(std::shared_ptr<AgentProcessChannel> channel, AgentProcessChannel::Descendants descendants) const;
    /// Yields on the current run's stream while it is open.
    void yield(AgentEvent event);
    [[nodiscard]] bool isCurrent(const std::string& run) const { return runID_ && *runID_ == run; }
    [[nodiscard]] bool isPrivate() const { return configuration_ && configuration_->privateSlackContext; }

    // Approval queue.
    void enqueueApproval(AgentApproval approval, PendingApproval pending);
    boost::asio::awaitable<void> answerApproval(std::string id, bool allow);

    // Claude Code run.
    boost::asio::awaitable<void> runClaude(std::string prompt, AgentConfiguration configuration,
                                           std::optional<std::string> sessionID, std::string run);
    void receiveClaude(const RuntimeJSON& message, const std::string& run);
    void reportClaudeTool(const RuntimeJSON& block);
    /// On the strand: queues the request and returns the one-shot that carries the
    /// decision, or nothing when the request is denied at once.
    std::optional<platform::OneShot<bool>> queueClaudeApproval(const std::string& body, const std::string& run);
    [[nodiscard]] TaskHandle startAutomaticDecline(std::string id);
    /// The "/approve" handler of run `run`: true to allow. Holds the runner only while it
    /// queues the request, never while the request waits for its answer.
    static boost::asio::awaitable<bool> requestClaudeApproval(std::weak_ptr<LocalAgentRunner> runner, std::string run,
                                                              std::string body);

    // Codex: the app-server client, the session listing and the Codex run
    // (LocalAgentRunnerCodex.cpp).
public:
    /// The Codex threads that a request in `configuration`'s working folder can resume or
    /// branch from. Occupies the runner like a run (alreadyRunning while one is in progress,
    /// and cancel() ends it); an empty list for Claude Code, whose program is not started.
    /// A cancelled listing fails with interrupted and its Codex is interrupted and then
    /// terminated like a cancelled run's, rather than left to finish a listing nobody reads.
    [[nodiscard]] boost::asio::awaitable<std::vector<AgentSession>> sessions(AgentConfiguration configuration);

private:
    /// Tests reach the request layer through it.
    friend struct LocalAgentRunnerCodexTestAccess;

    boost::asio::awaitable<std::vector<AgentSession>> listSessions(AgentConfiguration configuration);
    boost::asio::awaitable<void> runCodex(std::string prompt, AgentConfiguration configuration,
                                          std::optional<std::string> sessionID, std::string run);
    /// The app-server handshake; fails with notSignedIn when Codex needs a sign-in.
    boost::asio::awaitable<void> initializeCodex(std::string run);
    /// Sends one request of run `run` and waits for its result, at most codexRequestTimeout.
    boost::asio::awaitable<RuntimeJSON> request(std::string method, RuntimeJSON params, std::string run);
    [[nodiscard]] TaskHandle startRPCTimeout(std::string id);
    void timeoutRPC(const std::string& id);
    void receiveCodex(const RuntimeJSON& message, const std::string& run);
    void receiveCodexResponse(const RuntimeJSON& message, const std::string& id);
    void receiveCodexRequest(const RuntimeJSON& message, const std::string& method, const std::string& id,
                             const std::string& run);
    void receiveCodexNotification(const std::string& method, const RuntimeJSON& params, const std::string& run);
    /// Writes {"id", member: value} to the program when there is one; a failed write is ignored.
    void replyCodex(const RuntimeJSON& id, std::string_view member, RuntimeJSON value);

    const boost::asio::any_io_executor executor_;
    /// Every step of the runner runs here. Kept as the strand itself, not type-erased: each
    /// task then erases its own copy, instead of all tasks sharing one reference-counted copy
    /// with the runner.
    const boost::asio::strand<boost::asio::any_io_executor> strand_;
    const LocalAgentRunnerSettings settings_;

    // Run state, in the order the run's steps use it.
    std::shared_ptr<AgentProcessChannel> channel_;
    std::optional<TaskHandle> reader_;
    std::optional<TaskHandle> worker_;
    std::optional<EventStream::Continuation> sink_;
    std::optional<std::string> runID_;
    std::optional<AgentConfiguration> configuration_;
    std::int64_t rpcSequence_ = 0;
    std::map<std::string, platform::OneShot<RuntimeJSON>, std::less<>> pendingRPC_;
    std::map<std::string, TaskHandle, std::less<>> rpcTimeouts_;
    std::map<std::string, PendingApproval, std::less<>> approvals_;
    std::map<std::string, AgentApproval, std::less<>> approvalPrompts_;
    std::vector<std::string> approvalOrder_;
    /// The approval the consumer was shown and that waits for its answer to go out.
    std::optional<std::string> approvalOnScreen_;
    std::shared_ptr<AgentApprovalServer> approvalServer_;
    std::optional<std::string> threadID_;
    std::optional<std::string> turnID_;
    std::string finalText_;
    std::string streamedText_;
    bool receivedClaudeDelta_ = false;
    std::set<std::string, std::less<>> seenClaudeToolUses_;
    bool terminalReceived_ = false;
};

}  // namespace kelo
