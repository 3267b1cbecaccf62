// The Claude Code run: its "/approve" endpoint, its start, and its stream-JSON output.
#include "kelo/runtime/LocalAgentRunner.hpp"

#include "kelo/platform/Random.hpp"
#include "kelo/platform/Text.hpp"
#include "kelo/runtime/AgentArguments.hpp"
#include "kelo/runtime/LocalAgentRunnerDetail.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace kelo {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Limit handed to platform::prefixCharacters when a command or path is put into a Claude approval
// summary.
constexpr std::size_t approvalDetailCharacters = 500;

/// The member `key` when it is a string.
const std::string* text(const RuntimeJSON& value, std::string_view key) { return value[key].string(); }

// True only when the member is a string equal to expected. A missing member, or one of another
// type, gives false, so callers can test optional fields without checking their type first.
bool textIs(const RuntimeJSON& value, std::string_view key, std::string_view expected) {
    const std::string* found = text(value, key);
    return found && *found == expected;
}

}  // namespace

awaitable<void> LocalAgentRunner::runClaude(std::string prompt, AgentConfiguration configuration,
                                            std::optional<std::string> sessionID, std::string run) {
    // The approval endpoint is started only when a tool server executable is configured and the
    // run is not a private Slack context. Otherwise the run goes on without it, and the two
    // environment entries below are never set.
    if (configuration.mcpExecutablePath && !configuration.privateSlackContext) {
        // Each body the server receives goes to requestClaudeApproval with a weak pointer, so a
        // request still open does not keep the runner alive. The captured run lets a request from
        // an earlier run be refused.
        auto server = AgentApprovalServer::makeApprove(
            executor_,
            [weak = weak_from_this(), run](std::string body) {
                return requestClaudeApproval(weak, run, std::move(body));
            },
            settings_.approvalServer);
        std::string url;
        try {
            auto started = server->start();
            url = co_await std::move(started);
        } catch (...) {
            server->stop();
            throw;
        }
        // Starting was awaited, so the run may have been stopped or replaced meanwhile; the new
        // server is then stopped instead of stored, and the run ends as interrupted.
        if (!isCurrent(run)) {
            server->stop();
            throw AgentRuntimeError::interrupted();
        }
        approvalServer_ = server;
        // This run's copy only: the tool server finds its endpoint in the program's environment.
        configuration.mcpEnvironment.insert_or_assign("KELO_APPROVAL_URL", url);
        configuration.mcpEnvironment.insert_or_assign("KELO_APPROVAL_TOKEN", server->token());
    }

    // Built from the configuration that, when the endpoint was started, now holds its URL and
    // token.
    std::vector<std::string> arguments = AgentArguments::claudeArguments(prompt, configuration, sessionID);
    startChannel(configuration, std::move(arguments), run);
    // The prompt travels in the arguments; nothing is ever written to the program.
    if (channel_) channel_->closeInput();
    yield(AgentEvent::activity("Connecting to Claude Code"));
}

// Handles one parsed line of Claude's stream-JSON output. Non-objects, empty objects and lines
// without a string "type" are ignored, as are unknown types. Each known type returns after
// handling, and a "result" line ends the run through finish.
void LocalAgentRunner::receiveClaude(const RuntimeJSON& message, const std::string& run) {
    const RuntimeJSON::Object* object = message.object();
    if (!object || object->empty()) return;
    const std::string* type = text(message, "type");
    if (!type) return;
    const bool hidden = isPrivate();  // a private run reports no session

    if (*type == "system") {
        if (const std::string* session = text(message, "session_id"); session && !hidden) {
            yield(AgentEvent::session(*session));
        }
        if (textIs(message, "subtype", "init")) yield(AgentEvent::activity("Agent connected"));
        return;
    }

    if (*type == "stream_event") {
        const RuntimeJSON& event = message["event"];
        if (textIs(event, "type", "content_block_delta")) {
            const RuntimeJSON& delta = event["delta"];
            const std::string* piece = text(delta, "text");
            if (textIs(delta, "type", "text_delta") && piece) {
                // Set so that the assistant message, which repeats the same text, does not emit it
                // a second time.
                receivedClaudeDelta_ = true;
                streamedText_ += *piece;
                yield(AgentEvent::textDelta(*piece));
            }
        } else if (textIs(event, "type", "content_block_start")) {
            const RuntimeJSON& block = event["content_block"];
            if (textIs(block, "type", "tool_use")) reportClaudeTool(block);
        }
        return;
    }

    if (*type == "assistant") {
        // An empty static array stands in when content is missing or not an array, so both loops
        // run without a null check.
        static const RuntimeJSON::Array none;
        const RuntimeJSON::Array* listed = message["message"]["content"].array();
        const RuntimeJSON::Array& content = listed ? *listed : none;
        std::string joined;
        bool first = true;
        // Text blocks are joined with newlines, e.g. blocks "A" and "B" give "A\nB". Non-text
        // blocks and blocks without a string "text" are skipped.
        for (const RuntimeJSON& block : content) {
            const std::string* piece = text(block, "text");
            if (!block.object() || !textIs(block, "type", "text") || !piece) continue;
            if (!first) joined += '\n';
            joined += *piece;
            first = false;
        }
        if (!joined.empty()) {
            // Each later assistant message with text replaces this, so only the last one is kept
            // as the answer candidate.
            finalText_ = joined;
            // With partial messages the same text has already been streamed piece by piece.
            if (!receivedClaudeDelta_) {
                streamedText_ += joined;
                yield(AgentEvent::textDelta(joined));
            }
        }
        for (const RuntimeJSON& block : content) {
            if (block.object() && textIs(block, "type", "tool_use")) reportClaudeTool(block);
        }
        return;
    }

    if (*type == "result") {
        if (const std::string* session = text(message, "session_id"); session && !hidden) {
            yield(AgentEvent::session(*session));
        }
        // A missing subtype counts as failure, as does any subtype other than "success" or an
        // is_error of true.
        const bool failed = message["is_error"].boolean() == true || !textIs(message, "subtype", "success");
        const std::string* result = text(message, "result");
        if (failed) {
            std::string failure;
            // The message prefers the result string, then joins the string entries of "errors"
            // with ". ", e.g. ["a", "b"] gives "a. b"; non-strings are skipped.
            if (result) {
                failure = *result;
            } else if (const RuntimeJSON::Array* errors = message["errors"].array()) {
                for (const RuntimeJSON& element : *errors) {
                    const std::string* piece = element.string();
                    if (!piece) continue;
                    if (!failure.empty()) failure += ". ";
                    failure += *piece;
                }
            }
            if (failure.empty()) failure = "Claude Code did not finish this request.";
            finish(run, std::make_exception_ptr(providerError(failure, AgentProvider::claude)), /*terminate=*/true,
                   EndedBy::program);
            return;
        }
        terminalReceived_ = true;
        // The answer falls back in order: the result string, the last assistant text, then
        // everything streamed.
        std::string answer = result ? *result : !finalText_.empty() ? finalText_ : streamedText_;
        yield(AgentEvent::completed(std::move(answer)));
        finish(run, nullptr, /*terminate=*/true, EndedBy::program);
    }
}

void LocalAgentRunner::reportClaudeTool(const RuntimeJSON& block) {
    // A tool use arrives both as a stream event and in the assistant message: report it once.
    if (const std::string* id = text(block, "id"); id && block.object()) {
        // insert reports false for an id already seen, so the second arrival is not reported.
        // Blocks without a string id are reported each time.
        if (!seenClaudeToolUses_.insert(*id).second) return;
    }
    const std::string* name = text(block, "name");
    yield(AgentEvent::activity(claudeActivity(name ? std::string_view(*name) : std::string_view("tool"))));
}

// Unknown names are shown as they are, e.g. "WebFetch" gives "Using WebFetch".
std::string LocalAgentRunner::claudeActivity(std::string_view toolName) {
    if (toolName.starts_with("mcp__kelo__")) return "Coordinating with a teammate\u2019s agent";
    if (toolName == "Read" || toolName == "Glob" || toolName == "Grep") return "Reading selected context";
    if (toolName == "Edit" || toolName == "Write" || toolName == "NotebookEdit") return "Updating permitted files";
    if (toolName == "Bash") return "Running a permitted command";
    return "Using " + std::string(toolName);
}

// Resolves true only when the user allows. A runner that no longer exists, a stale run or an
// unreadable body all give false at once, without showing anything.
awaitable<bool> LocalAgentRunner::requestClaudeApproval(std::weak_ptr<LocalAgentRunner> runner, std::string run,
                                                        std::string body) {
    std::optional<platform::OneShot<bool>> decision;
    {
        // The strong pointer lives only in this block, so the runner is not held while the user
        // decides.
        const auto self = runner.lock();
        if (!self) co_return false;
        auto queued = self->enter<std::optional<platform::OneShot<bool>>>(
            [run = std::move(run), body = std::move(body)](
                std::shared_ptr<LocalAgentRunner> inside) -> awaitable<std::optional<platform::OneShot<bool>>> {
                co_return inside->queueClaudeApproval(body, run);
            });
        decision = co_await std::move(queued);
    }
    // Empty means the request was refused before any approval was queued.
    if (!decision) co_return false;
    // Waits off the runner: other lines and other requests are handled meanwhile.
    auto answer = decision->value();
    co_return co_await std::move(answer);
}

// Builds the summary and queues the approval, returning the decision the caller awaits, which
// answerApproval later resumes. Gives nothing when the run is no longer current or the body is not
// JSON.
std::optional<platform::OneShot<bool>> LocalAgentRunner::queueClaudeApproval(const std::string& body,
                                                                            const std::string& run) {
    if (!isCurrent(run)) return std::nullopt;
    RuntimeJSON request;
    try {
        request = RuntimeJSON::parse(body);
    } catch (const std::exception&) {
        return std::nullopt;  // unreadable: denied without being shown
    }
    // Both "tool_name" and "toolName" are accepted; with neither, the tool is called "Connected
    // tool".
    const std::string* named = text(request, "tool_name");
    if (!named) named = text(request, "toolName");
    const std::string tool = named ? *named : "Connected tool";

    const RuntimeJSON& input = request["input"];
    const std::string* detail = nullptr;
    // The detail is the first string among command, file_path and path in an object input. E.g.
    // tool "Bash" with command "ls" gives "Bash: ls"; with no detail, "Allow Bash to perform this
    // action?".
    if (input.object()) {
        detail = text(input, "command");
        if (!detail) detail = text(input, "file_path");
        if (!detail) detail = text(input, "path");
    }
    std::string summary = detail ? tool + ": " + std::string(platform::prefixCharacters(*detail, approvalDetailCharacters))
                                 : "Allow " + tool + " to perform this action?";

    // The "claude-" prefix and random UUID keep these ids apart from Codex approval ids, which
    // have the form "run:requestId".
    std::string id = "claude-" + platform::uuidString();
    platform::OneShot<bool> decision;
    PendingApproval pending = PendingApproval::claude(decision);
    // The timer starts before queueing, so a request waiting behind others is still declined when
    // the limit passes.
    pending.automaticDecline = startAutomaticDecline(id);
    enqueueApproval(AgentApproval{std::move(id), std::move(summary), /*canAllow=*/true}, std::move(pending));
    return decision;
}

LocalAgentRunner::TaskHandle LocalAgentRunner::startAutomaticDecline(std::string id) {
    // Counted from the request's arrival, also while it waits behind others; the run never
    // cancels it. Only once the request has its answer, when the decline would find nothing
    // to do, is it ended early, so that it does not keep the event loop busy for the full limit.
    return TaskHandle{runner_detail::spawnCancellable(
        strand_, [weak = weak_from_this(), id = std::move(id), limit = settings_.approvalTimeout]() -> awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            // Cancelling the handle ends the wait with an error, which is how an answered request
            // stops its timer.
            if (error) co_return;  // answered before the limit
            // The decline goes through answerApproval like a user's answer, so it also moves the
            // next approval onto the screen.
            if (const auto self = weak.lock()) {
                auto declined = self->answerApproval(id, /*allow=*/false);
                co_await std::move(declined);
            }
        })};
}

}  // namespace kelo
