// The runner's life cycle: starting a run, the program and its reader, cancelling, finishing.
#include "kelo/runtime/LocalAgentRunner.hpp"

#include "kelo/platform/Environment.hpp"
#include "kelo/platform/Random.hpp"
#include "kelo/platform/Text.hpp"
#include "kelo/runtime/LocalAgentRunnerDetail.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <filesystem>
#include <system_error>

namespace kelo {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

/// What the tool server of a private Slack run must not see, from wherever it comes.
constexpr std::array<std::string_view, 6> privateRemovedVariables{
    "KELO_RELAY_URL",   "KELO_MCP_TOKEN",     "KELO_TASK_ID",
    "KELO_CLAIM_ID",    "KELO_APPROVAL_URL",  "KELO_APPROVAL_TOKEN",
};

/// Lower-cased phrases by which a provider says that it is not signed in.
constexpr std::array<std::string_view, 8> signInPhrases{
    "not logged",   "not signed",      "authentication", "unauthorized",
    "login required", "invalid api key", "please log in",  "sign in",
};

constexpr std::size_t providerFailureCharacters = 800;

void removePrivateVariables(Environment& environment) {
    for (const std::string_view name : privateRemovedVariables) {
        if (const auto found = environment.find(name); found != environment.end()) environment.erase(found);
    }
}

}  // namespace

void LocalAgentRunner::TaskHandle::cancel() const {
    if (signal) signal->emit(asio::cancellation_type::all);
}

std::shared_ptr<LocalAgentRunner> LocalAgentRunner::make(asio::any_io_executor executor,
                                                         LocalAgentRunnerSettings settings) {
    return std::shared_ptr<LocalAgentRunner>(new LocalAgentRunner(std::move(executor), settings));
}

LocalAgentRunner::LocalAgentRunner(asio::any_io_executor executor, LocalAgentRunnerSettings settings)
    : executor_(std::move(executor)), strand_(asio::make_strand(executor_)), settings_(settings) {}

LocalAgentRunner::~LocalAgentRunner() {
    // Nothing can reach this runner any more: a run still in progress ends here, so that its
    // consumer does not take the silent end for a finished request, its waiting approvals
    // are answered, its endpoint does not listen on with no owner to stop it, and its
    // program, which nobody could stop any more, goes with its reader (the channel
    // terminates it when released).
    if (sink_) sink_->finish(std::make_exception_ptr(AgentRuntimeError::interrupted()));
    for (auto& [id, pending] : approvals_) {
        if (pending.kind == PendingApproval::Kind::claude) pending.decision.resume(false);
    }
    if (approvalServer_) approvalServer_->stop();
    // The run is ended from outside its program: what the program started goes with it,
    // also when the program has exited and only a job it left holds the output open.
    if (runID_ && channel_) channel_->endDescendants();
    // The reader, the automatic declines and the request timeouts would find no runner when
    // they end: they are ended now, so that none keeps the event loop busy for its full
    // period. Their signals belong to the strand; this may run on any thread.
    std::vector<std::shared_ptr<asio::cancellation_signal>> tasks;
    if (reader_) tasks.push_back(reader_->signal);
    for (const auto& [id, pending] : approvals_) {
        if (pending.automaticDecline) tasks.push_back(pending.automaticDecline->signal);
    }
    for (const auto& [id, timeout] : rpcTimeouts_) tasks.push_back(timeout.signal);
    if (!tasks.empty()) {
        asio::post(strand_, [tasks = std::move(tasks)] {
            for (const auto& signal : tasks) {
                if (signal) signal->emit(asio::cancellation_type::all);
            }
        });
    }
}

awaitable<LocalAgentRunner::EventStream> LocalAgentRunner::events(std::string prompt, AgentConfiguration configuration,
                                                                  std::optional<std::string> sessionID,
                                                                  std::string runToken) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted, "events");
    }
    // Through an optional: a coroutine's result must be default-constructible, a stream is not.
    auto op = enter<std::optional<EventStream>>(
        [prompt = std::move(prompt), configuration = std::move(configuration), sessionID = std::move(sessionID),
         runToken = std::move(runToken)](
            std::shared_ptr<LocalAgentRunner> self) mutable -> awaitable<std::optional<EventStream>> {
            co_return self->startRun(std::move(prompt), std::move(configuration), std::move(sessionID),
                                     std::move(runToken));
        });
    std::optional<EventStream> stream = co_await std::move(op);
    co_return std::move(*stream);
}

awaitable<void> LocalAgentRunner::cancel() {
    auto op = enter<void>([](std::shared_ptr<LocalAgentRunner> self) -> awaitable<void> {
        if (!self->runID_) co_return;
        auto cancelled = self->cancelRun(*self->runID_);
        co_await std::move(cancelled);
    });
    co_await std::move(op);
}

awaitable<void> LocalAgentRunner::cancel(std::string runToken) {
    auto op = enter<void>([runToken = std::move(runToken)](std::shared_ptr<LocalAgentRunner> self) -> awaitable<void> {
        auto cancelled = self->cancelRun(runToken);
        co_await std::move(cancelled);
    });
    co_await std::move(op);
}

LocalAgentRunner::EventStream LocalAgentRunner::startRun(std::string prompt, AgentConfiguration configuration,
                                                         std::optional<std::string> sessionID, std::string runToken) {
    // Every check comes before the first change, so a refused request leaves the runner as it was.
    if (runID_) throw AgentRuntimeError::alreadyRunning();
    AgentConfiguration checked = validated(std::move(configuration));
    if (!sessionID && checked.contextMode == AgentContextMode::existingSession &&
        (!checked.sourceSessionID || platform::trimWhiteSpace(*checked.sourceSessionID).empty())) {
        throw AgentRuntimeError::sourceSessionMissing();
    }

    EventStream stream = openRun(checked, runToken);
    if (checked.privateSlackContext) sessionID.reset();
    // The worker holds the runner weakly until it starts, then strongly until the provider's
    // start sequence returns.
    worker_ = TaskHandle{runner_detail::spawnCancellable(
        strand_, [weak = weak_from_this(), prompt = std::move(prompt), checked = std::move(checked),
                  sessionID = std::move(sessionID), runToken]() -> awaitable<void> {
            const auto self = weak.lock();
            if (!self) co_return;
            std::exception_ptr failure;
            try {
                if (checked.provider == AgentProvider::claude) {
                    auto started = self->runClaude(prompt, checked, sessionID, runToken);
                    co_await std::move(started);
                } else {
                    auto started = self->runCodex(prompt, checked, sessionID, runToken);
                    co_await std::move(started);
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) self->finish(runToken, failure, /*terminate=*/true);
        })};
    return stream;
}

LocalAgentRunner::EventStream LocalAgentRunner::openRun(const AgentConfiguration& configuration,
                                                        const std::string& runToken) {
    auto [stream, sink] = EventStream::make();
    runID_ = runToken;
    sink_ = sink;
    configuration_ = configuration;
    finalText_.clear();
    streamedText_.clear();
    receivedClaudeDelta_ = false;
    terminalReceived_ = false;
    threadID_.reset();
    turnID_.reset();

    // A consumer that stops reading (cancels or drops the stream) cancels the run; a stream
    // ended by finish() does not.
    sink.onTermination([weak = weak_from_this(), strand = strand_, runToken](platform::StreamTermination why) {
        if (why != platform::StreamTermination::cancelled) return;
        runner_detail::spawnDetached(strand, [weak, runToken]() -> awaitable<void> {
            if (const auto self = weak.lock()) {
                auto cancelled = self->cancelRun(runToken);
                co_await std::move(cancelled);
            }
        });
    });
    return std::move(stream);
}

AgentConfiguration LocalAgentRunner::validated(AgentConfiguration configuration) {
    if (configuration.privateSlackContext) {
        configuration.contextMode = AgentContextMode::dedicated;
        configuration.sourceSessionID.reset();
        configuration.allowFileWrites = false;
        configuration.allowShellCommands = false;
        removePrivateVariables(configuration.mcpEnvironment);
        configuration.mcpEnvironment.insert_or_assign("KELO_SLACK_MODE", "1");
    }

    if (configuration.executablePath.empty()) {
        configuration.executablePath = AgentConfiguration::findExecutable(configuration.provider).value_or("");
    }
    if (!configuration.executablePath.starts_with('/') || !isExecutableFile(configuration.executablePath)) {
        throw AgentRuntimeError::executableMissing(configuration.provider);
    }

    namespace fs = std::filesystem;
    std::error_code error;
    fs::path folder(configuration.workingDirectory);
    if (folder.is_relative()) {
        const fs::path current = fs::current_path(error);
        if (error) throw AgentRuntimeError::workingDirectoryMissing();
        folder = current / folder;
    }
    // "." and ".." go by the text of the path, before any link is followed.
    folder = folder.lexically_normal();
    if (!folder.string().starts_with('/') || !fs::is_directory(folder, error)) {
        throw AgentRuntimeError::workingDirectoryMissing();
    }
    const fs::path resolved = fs::canonical(folder, error);
    if (error) throw AgentRuntimeError::workingDirectoryMissing();
    configuration.workingDirectory = resolved.string();
    return configuration;
}

void LocalAgentRunner::startChannel(const AgentConfiguration& configuration, std::vector<std::string> arguments,
                                    const std::string& run) {
    if (!isCurrent(run)) throw AgentRuntimeError::interrupted();

    Environment environment = platform::processEnvironment();
    for (const auto& [name, value] : configuration.mcpEnvironment) environment.insert_or_assign(name, value);
    environment.insert_or_assign("KELO_AGENT_HOST", "1");
    if (configuration.privateSlackContext) {
        removePrivateVariables(environment);
        environment.insert_or_assign("CLAUDE_CODE_SKIP_PROMPT_HISTORY", "1");
        environment.insert_or_assign("ENABLE_CLAUDEAI_MCP_SERVERS", "false");
    }

    auto channel =
        std::make_shared<AgentProcessChannel>(strand_, configuration.executablePath, std::move(arguments),
                                              configuration.workingDirectory, std::move(environment),
                                              settings_.terminationGrace);
    // Stored before the launch: a failed launch leaves it here until the run's finish.
    channel_ = channel;
    channel->start();
    startReader(std::move(channel), run);
}

void LocalAgentRunner::startReader(std::shared_ptr<AgentProcessChannel> channel, std::string run) {
    // Holds the channel strongly and the runner weakly; each item is handled to its end before
    // the next is taken, because both run on the strand.
    auto output = std::make_shared<platform::AsyncStream<AgentProcessOutput>>(channel->output());
    reader_ = TaskHandle{runner_detail::spawnCancellable(
        strand_, [channel = std::move(channel), output = std::move(output), weak = weak_from_this(),
                  run = std::move(run)]() -> awaitable<void> {
            const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            for (;;) {
                if (state.cancelled() != asio::cancellation_type::none) break;
                std::optional<AgentProcessOutput> item;
                try {
                    auto next = output->next();
                    item = co_await std::move(next);
                } catch (const std::exception&) {
                    break;  // cancelled while waiting
                }
                if (!item || state.cancelled() != asio::cancellation_type::none) break;
                if (const auto self = weak.lock()) self->receive(std::move(*item), run);
            }
        })};
}

void LocalAgentRunner::receive(AgentProcessOutput item, const std::string& run) {
    if (!isCurrent(run)) return;
    if (item.kind == AgentProcessOutput::Case::exited) {
        if (terminalReceived_) return;
        const bool claude = configuration_ && configuration_->provider == AgentProvider::claude;
        finish(run,
               std::make_exception_ptr(claude ? AgentRuntimeError::providerFailure(std::string(claudeExitText))
                                              : AgentRuntimeError::connectionClosed()),
               /*terminate=*/true);
        return;
    }
    RuntimeJSON message;
    try {
        message = RuntimeJSON::parse(item.bytes);
    } catch (const std::exception&) {
        return;  // not JSON: dropped
    }
    if (configuration_ && configuration_->provider == AgentProvider::codex) {
        receiveCodex(message, run);
    } else {
        receiveClaude(message, run);
    }
}

awaitable<void> LocalAgentRunner::cancelRun(std::string run) {
    if (!isCurrent(run)) co_return;
    // Whatever the program started for this run goes with it, also when the program has
    // exited and only a job it left behind holds the run open, and also when Codex ends the
    // turn as interrupted before this cancel goes on: that end is this cancel's.
    if (channel_) channel_->endDescendants();
    bool unresponsive = false;  // Codex did not take the interrupt within the grace period
    if (configuration_ && configuration_->provider == AgentProvider::codex && threadID_ && turnID_) {
        // A Codex turn is interrupted through the protocol, never by a signal, unless Codex
        // does not read it in time.
        if (const auto channel = channel_) {
            RuntimeJSON::Object params;
            params["threadId"] = RuntimeJSON(*threadID_);
            params["turnId"] = RuntimeJSON(*turnID_);
            RuntimeJSON::Object request;
            request["id"] = RuntimeJSON("cancel-" + platform::uuidString());
            request["method"] = RuntimeJSON("turn/interrupt");
            request["params"] = RuntimeJSON(std::move(params));
            try {
                // The write may wait behind others that Codex does not read: it gets the grace
                // period, and a Codex that has not taken it by then is terminated.
                using namespace asio::experimental::awaitable_operators;
                asio::steady_timer limit(co_await asio::this_coro::executor, settings_.terminationGrace);
                auto sent = channel->send(RuntimeJSON(std::move(request)));
                auto expiry = limit.async_wait(asio::use_awaitable);
                auto race = std::move(sent) || std::move(expiry);
                unresponsive = (co_await std::move(race)).index() == 1;
            } catch (const std::exception&) {
                // The program may already have closed its input; the grace below still applies.
            }
            // Another step may have ended the run meanwhile, and a new one may hold the
            // channel field now: that program is not this cancel's to terminate.
            if (!isCurrent(run)) co_return;
        }
    } else if (channel_) {
        channel_->interrupt();  // only if it still runs
    }
    auto channel = channel_;
    finish(run, std::make_exception_ptr(AgentRuntimeError::interrupted()), /*terminate=*/false);
    if (!channel) co_return;
    if (unresponsive) {
        channel->terminate();
    } else {
        startGrace(std::move(channel), AgentProcessChannel::Descendants::end);
    }
}

void LocalAgentRunner::finish(const std::string& run, std::exception_ptr error, bool terminate, EndedBy endedBy) {
    if (!isCurrent(run)) return;
    runID_.reset();

    if (sink_) {
        const EventStream::Continuation sink = std::move(*sink_);
        sink_.reset();
        if (error) {
            sink.finish(error);
        } else {
            sink.finish();
        }
    }

    auto approvals = std::move(approvals_);
    approvals_.clear();
    for (auto& [id, pending] : approvals) {
        // A Codex request gets no answer: the program's input is closed below.
        if (pending.kind != PendingApproval::Kind::claude) continue;
        if (pending.automaticDecline) pending.automaticDecline->cancel();
        pending.decision.resume(false);
    }
    approvalPrompts_.clear();
    approvalOrder_.clear();
    approvalOnScreen_.reset();

    if (approvalServer_) {
        approvalServer_->stop();
        approvalServer_.reset();
    }

    const std::exception_ptr rpcFailure =
        error ? error : std::make_exception_ptr(AgentRuntimeError::connectionClosed());
    auto pending = std::move(pendingRPC_);
    pendingRPC_.clear();
    for (auto& [id, response] : pending) response.fail(rpcFailure);
    auto timeouts = std::move(rpcTimeouts_);
    rpcTimeouts_.clear();
    for (auto& [id, timeout] : timeouts) timeout.cancel();

    if (channel_) {
        channel_->closeInput();
        if (terminate) {
            // A program that reported the end of its run is ended, if it lingers, without
            // what it left running: those jobs are the user's now.
            const auto descendants = endedBy == EndedBy::program ? AgentProcessChannel::Descendants::leave
                                                                 : AgentProcessChannel::Descendants::end;
            if (error) {
                channel_->terminate(descendants);
            } else {
                startGrace(channel_, descendants);
            }
        }
    }
    channel_.reset();
    if (reader_) {
        const TaskHandle reader = std::move(*reader_);
        reader_.reset();
        reader.cancel();
    }
    worker_.reset();  // the worker itself runs on to its end
    configuration_.reset();
    seenClaudeToolUses_.clear();
}

void LocalAgentRunner::startGrace(std::shared_ptr<AgentProcessChannel> channel,
                                  AgentProcessChannel::Descendants descendants) const {
    // An end that is not the program's own takes its jobs along, also when the program exits
    // within the grace.
    if (descendants == AgentProcessChannel::Descendants::end) channel->endDescendants();
    // Holds the channel, not the runner: the program gets its grace even if the runner goes.
    // It ends as soon as the program has exited, so nothing waits out the full period.
    runner_detail::spawnDetached(strand_, [channel = std::move(channel), grace = settings_.terminationGrace,
                                           descendants]() -> awaitable<void> {
        bool exited = false;
        try {
            auto waited = channel->waitForExit(grace);
            exited = co_await std::move(waited);
        } catch (const std::exception&) {
            // Cut short: terminate now, as at the end of the period.
        }
        if (!exited) channel->terminate(descendants);  // only if it still runs
    });
}

void LocalAgentRunner::yield(AgentEvent event) {
    if (sink_) sink_->yield(std::move(event));
}

AgentRuntimeError LocalAgentRunner::providerError(std::string_view text, AgentProvider provider) {
    const std::string lower = platform::lowercased(text);
    for (const std::string_view phrase : signInPhrases) {
        if (lower.find(phrase) != std::string::npos) return AgentRuntimeError::notSignedIn(provider);
    }
    return AgentRuntimeError::providerFailure(std::string(platform::prefixCharacters(text, providerFailureCharacters)));
}

}  // namespace kelo
