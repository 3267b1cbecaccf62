// The Codex app-server client: numbered requests and their responses, the handshake, the
// session listing, and the Codex run with the messages Codex writes during a turn.
#include "kelo/runtime/LocalAgentRunner.hpp"

#include "kelo/platform/Random.hpp"
#include "kelo/platform/Text.hpp"
#include "kelo/runtime/AgentArguments.hpp"
#include "kelo/runtime/LocalAgentRunnerDetail.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace kelo {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Characters kept of a session title in the listing.
constexpr std::size_t sessionTitleCharacters = 160;
// Characters kept of the text chosen for a Codex approval summary.
constexpr std::size_t approvalSummaryCharacters = 500;

/// The member `key` when it is a string.
const std::string* text(const RuntimeJSON& value, std::string_view key) { return value[key].string(); }

// Lets an empty object be treated like a missing one.
bool isNonEmptyObject(const RuntimeJSON& value) { return value.object() && !value.object()->empty(); }

// Parameters of the "initialize" request: the client's name, title and version, with
// experimentalApi off.
RuntimeJSON handshakeParameters() {
    RuntimeJSON::Object clientInfo;
    clientInfo["name"] = "kelo_macos";
    clientInfo["title"] = "Kelo";
    clientInfo["version"] = "0.3.0";
    RuntimeJSON::Object capabilities;
    capabilities["experimentalApi"] = false;
    RuntimeJSON::Object params;
    params["clientInfo"] = std::move(clientInfo);
    params["capabilities"] = std::move(capabilities);
    return params;
}

/// The activity line for a Codex item type, or nothing.
std::optional<std::string> activityLabel(const std::string* itemType) {
    // Any other item type, or a missing one, shows no activity line.
    if (!itemType) return std::nullopt;
    if (*itemType == "commandExecution") return "Running a permitted command";
    if (*itemType == "fileChange") return "Preparing file changes";
    if (*itemType == "mcpToolCall") return "Working with a connected tool";
    if (*itemType == "webSearch") return "Looking up information";
    if (*itemType == "plan") return "Planning the next steps";
    return std::nullopt;
}

/// The summary of a command or file-change approval request.
std::string approvalSummary(const std::string& method, const RuntimeJSON& params) {
    // Takes the first string among command, grantRoot and reason. E.g. grantRoot "/repo" gives
    // "Allow file changes in /repo?". With none, the fallback depends on whether the method name
    // contains "fileChange".
    std::string taken;
    bool found = true;
    if (const std::string* command = text(params, "command")) {
        taken = *command;
    } else if (const std::string* root = text(params, "grantRoot")) {
        taken = "Allow file changes in " + *root + "?";
    } else if (const std::string* reason = text(params, "reason")) {
        taken = *reason;
    } else {
        found = false;
    }
    // The same limit applies to every choice, including the question built around grantRoot.
    if (found) return std::string(platform::prefixCharacters(taken, approvalSummaryCharacters));
    return method.find("fileChange") != std::string::npos ? "Allow the proposed file changes?" : "Allow this command?";
}

}  // namespace

// Session listing.

awaitable<std::vector<AgentSession>> LocalAgentRunner::sessions(AgentConfiguration configuration) {
    // An already cancelled caller fails here with operation_aborted, before a Codex program is
    // started.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted, "sessions");
    }
    auto op = enter<std::vector<AgentSession>>(
        [configuration = std::move(configuration)](
            std::shared_ptr<LocalAgentRunner> self) mutable -> awaitable<std::vector<AgentSession>> {
            auto listed = self->listSessions(std::move(configuration));
            co_return co_await std::move(listed);
        });
    co_return co_await std::move(op);
}

// Refused while a run or another listing holds runID_. For Claude the list is empty and nothing is
// started.
awaitable<std::vector<AgentSession>> LocalAgentRunner::listSessions(AgentConfiguration configuration) {
    if (runID_) throw AgentRuntimeError::alreadyRunning();
    AgentConfiguration checked = validated(std::move(configuration));
    if (checked.provider == AgentProvider::claude) co_return std::vector<AgentSession>{};

    // A listing occupies the runner like a run, without an event stream.
    const std::string token = platform::uuidString();
    // The token makes this listing the current run, so its isCurrent checks and its finish apply
    // only to it.
    runID_ = token;
    configuration_ = checked;

    RuntimeJSON result;
    std::exception_ptr failure;
    // A failure from starting, the handshake or the listing is caught and kept; finish then ends
    // the program with it before it is rethrown.
    try {
        startChannel(checked, AgentArguments::codexArguments(checked), token);
        auto initialized = initializeCodex(token);
        co_await std::move(initialized);
        RuntimeJSON::Object params;
        // At most 50 sessions, for the working directory and the current account only.
        params["limit"] = 50;
        params["cwd"] = checked.workingDirectory;
        params["currentAccountOnly"] = true;
        auto listed = request("thread/list", std::move(params), token);
        result = co_await std::move(listed);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        finish(token, failure, /*terminate=*/true);
        std::rethrow_exception(failure);
    }
    // The listing may have been ended by another step while waiting; its result is then discarded.
    if (!isCurrent(token)) throw AgentRuntimeError::interrupted();

    std::vector<AgentSession> sessions;
    // Entries that are not non-empty objects or have no string id are skipped. The title uses
    // name, then preview, then "Untitled session"; the folder falls back to the configured
    // directory.
    if (const RuntimeJSON::Array* data = result["data"].array()) {
        for (const RuntimeJSON& element : *data) {
            const std::string* id = text(element, "id");
            if (!isNonEmptyObject(element) || !id) continue;
            const std::string* name = text(element, "name");
            if (!name) name = text(element, "preview");
            const std::string title = name ? *name : std::string("Untitled session");
            const std::string* folder = text(element, "cwd");
            sessions.push_back(AgentSession{*id, std::string(platform::prefixCharacters(title, sessionTitleCharacters)),
                                            folder ? *folder : checked.workingDirectory});
        }
    }
    // A listing also ends its program on success, freeing runID_ for the next run.
    finish(token, nullptr, /*terminate=*/true);
    co_return sessions;
}

// Request layer.

awaitable<RuntimeJSON> LocalAgentRunner::request(std::string method, RuntimeJSON params, std::string run) {
    // Sends one request and resolves with its result. Ids are decimal strings from an increasing
    // counter, e.g. "1" then "2". Fails at once without a channel or when run is no longer
    // current.
    if (!channel_ || !isCurrent(run)) throw AgentRuntimeError::interrupted();
    const std::string id = std::to_string(++rpcSequence_);

    // Both entries exist before the request is written, so no response can miss them.
    platform::OneShot<RuntimeJSON> response;
    pendingRPC_.emplace(id, response);
    rpcTimeouts_.emplace(id, startRPCTimeout(id));

    RuntimeJSON::Object message;
    message["id"] = id;
    message["method"] = std::move(method);
    message["params"] = std::move(params);
    // Holding this shared_ptr keeps the channel alive through the write, even if channel_ is reset
    // meanwhile.
    const std::shared_ptr<AgentProcessChannel> channel = channel_;
    std::exception_ptr writeFailure;
    try {
        auto sent = channel->send(RuntimeJSON(std::move(message)));
        co_await std::move(sent);
    } catch (...) {
        writeFailure = std::current_exception();
    }
    // A failed write removes both entries, so neither the timer nor a stray response acts on this
    // id.
    if (writeFailure) {
        if (const auto timeout = rpcTimeouts_.find(id); timeout != rpcTimeouts_.end()) {
            timeout->second.cancel();
            rpcTimeouts_.erase(timeout);
        }
        pendingRPC_.erase(id);
        std::rethrow_exception(writeFailure);
    }

    // Resumed or failed by receiveCodexResponse, or failed by timeoutRPC after
    // settings_.codexRequestTimeout.
    auto answer = response.value();
    co_return co_await std::move(answer);
}

// One timer per request, run on the strand; the weak pointer lets a runner that is gone be
// skipped.
LocalAgentRunner::TaskHandle LocalAgentRunner::startRPCTimeout(std::string id) {
    return TaskHandle{runner_detail::spawnCancellable(
        strand_, [weak = weak_from_this(), id = std::move(id), limit = settings_.codexRequestTimeout]() -> awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;  // answered, or the run finished
            if (const auto self = weak.lock()) self->timeoutRPC(id);
        })};
}

// Removes this id's timer entry, then fails the waiting request with timedOut. An id already
// answered has no pending entry and is left alone.
void LocalAgentRunner::timeoutRPC(const std::string& id) {
    if (const auto timeout = rpcTimeouts_.find(id); timeout != rpcTimeouts_.end()) {
        timeout->second.cancel();
        rpcTimeouts_.erase(timeout);
    }
    const auto pending = pendingRPC_.find(id);
    if (pending == pendingRPC_.end()) return;
    const platform::OneShot<RuntimeJSON> response = pending->second;
    pendingRPC_.erase(pending);
    // Codex is not told: a response that still comes finds nothing waiting and is dropped.
    response.fail(std::make_exception_ptr(AgentRuntimeError::timedOut()));
}

// Stops the id's timer before completing the request, so the timer cannot also fire for it.
void LocalAgentRunner::receiveCodexResponse(const RuntimeJSON& message, const std::string& id) {
    if (const auto timeout = rpcTimeouts_.find(id); timeout != rpcTimeouts_.end()) {
        timeout->second.cancel();
        rpcTimeouts_.erase(timeout);
    }
    const auto pending = pendingRPC_.find(id);
    if (pending == pendingRPC_.end()) return;  // late, after finish, or never asked
    const platform::OneShot<RuntimeJSON> response = pending->second;
    pendingRPC_.erase(pending);

    const RuntimeJSON& error = message["error"];
    // Any non-null error fails the request, with its message string or a fixed text.
    if (!error.isNull()) {
        const std::string* described = text(error, "message");
        const std::string failure = described ? *described : "Codex could not process this request.";
        response.fail(std::make_exception_ptr(providerError(failure, AgentProvider::codex)));
        return;
    }
    response.resume(message["result"]);
}

// Start-up.

awaitable<void> LocalAgentRunner::initializeCodex(std::string run) {
    // The handshake order is the initialize request, then the initialized notification, then
    // account/read, with the run rechecked after each awaited answer.
    auto initialized = request("initialize", handshakeParameters(), run);
    (void)co_await std::move(initialized);
    if (!isCurrent(run)) throw AgentRuntimeError::interrupted();

    // The notification has no id, so no answer is awaited for it.
    if (const std::shared_ptr<AgentProcessChannel> channel = channel_) {
        RuntimeJSON::Object notification;
        notification["method"] = "initialized";
        auto sent = channel->send(RuntimeJSON(std::move(notification)));
        co_await std::move(sent);
    }

    RuntimeJSON::Object params;
    params["refreshToken"] = false;
    auto read = request("account/read", std::move(params), run);
    const RuntimeJSON account = co_await std::move(read);
    if (!isCurrent(run)) throw AgentRuntimeError::interrupted();

    // Only an object answer with a null account and requiresOpenaiAuth true means signed out; any
    // other shape passes.
    if (isNonEmptyObject(account) && account["account"].isNull() &&
        account["requiresOpenaiAuth"].boolean() == true) {
        throw AgentRuntimeError::notSignedIn(AgentProvider::codex);
    }
}

// The Codex run.

awaitable<void> LocalAgentRunner::runCodex(std::string prompt, AgentConfiguration configuration,
                                           std::optional<std::string> sessionID, std::string run) {
    // Starts the program, completes the handshake, reads the configuration, opens a thread and
    // starts one turn. The run's end comes later through receiveCodexNotification.
    startChannel(configuration, AgentArguments::codexArguments(configuration), run);
    yield(AgentEvent::activity("Connecting to Codex"));
    auto initialized = initializeCodex(run);
    co_await std::move(initialized);

    RuntimeJSON::Object configParams;
    configParams["cwd"] = configuration.workingDirectory;
    configParams["includeLayers"] = false;
    auto readConfig = request("config/read", std::move(configParams), run);
    const RuntimeJSON effective = co_await std::move(readConfig);
    if (!isCurrent(run)) throw AgentRuntimeError::interrupted();
    // Only the member names of the employee's own configuration are used, to switch them off.
    const RuntimeJSON inherited = effective["config"];

    // Thread and turn both ask for approvals "on-request" with the user as reviewer, so Codex
    // sends the approval requests that receiveCodexRequest queues.
    RuntimeJSON::Object thread;
    thread["cwd"] = configuration.workingDirectory;
    thread["approvalPolicy"] = "on-request";
    thread["approvalsReviewer"] = "user";
    thread["sandbox"] = configuration.allowFileWrites ? "workspace-write" : "read-only";
    thread["config"] = AgentArguments::codexConfig(configuration, inherited);
    thread["developerInstructions"] = AgentArguments::instructions(configuration);
    // A private Slack context always gets a new ephemeral thread, even with a session id.
    // Otherwise a non-empty session id resumes that thread, an existingSession source id forks it,
    // and anything else starts a new thread.
    std::string method = "thread/start";
    if (configuration.privateSlackContext) {
        thread["ephemeral"] = true;
    } else if (sessionID && !sessionID->empty()) {
        method = "thread/resume";
        thread["threadId"] = *sessionID;
        thread["excludeTurns"] = true;
    } else if (configuration.contextMode == AgentContextMode::existingSession && configuration.sourceSessionID) {
        method = "thread/fork";
        thread["threadId"] = *configuration.sourceSessionID;
        thread["excludeTurns"] = true;
    }
    const bool branched = method == "thread/fork";
    auto opened = request(method, std::move(thread), run);
    const RuntimeJSON threadResult = co_await std::move(opened);
    if (!isCurrent(run)) throw AgentRuntimeError::interrupted();

    const std::string* threadID = text(threadResult["thread"], "id");
    // A thread answer without a string id ends the run as a protocol failure.
    if (!threadID) throw AgentRuntimeError::protocolFailure("Codex did not return a session identifier.");
    threadID_ = *threadID;
    // A private context reports no session, in line with its ephemeral thread.
    if (!configuration.privateSlackContext) yield(AgentEvent::session(*threadID));
    yield(AgentEvent::activity(branched ? "Branched the selected session" : "Agent connected"));

    RuntimeJSON::Object input;
    input["type"] = "text";
    input["text"] = std::move(prompt);
    // With writes allowed only the working directory is writable, with /tmp and TMPDIR excluded;
    // both sandboxes keep network access off.
    RuntimeJSON::Object sandbox;
    if (configuration.allowFileWrites) {
        sandbox["type"] = "workspaceWrite";
        sandbox["writableRoots"] = RuntimeJSON::Array{RuntimeJSON(configuration.workingDirectory)};
        sandbox["networkAccess"] = false;
        sandbox["excludeSlashTmp"] = true;
        sandbox["excludeTmpdirEnvVar"] = true;
    } else {
        sandbox["type"] = "readOnly";
        sandbox["networkAccess"] = false;
    }
    RuntimeJSON::Object turn;
    turn["threadId"] = *threadID_;
    turn["input"] = RuntimeJSON::Array{RuntimeJSON(std::move(input))};
    turn["approvalPolicy"] = "on-request";
    turn["approvalsReviewer"] = "user";
    turn["cwd"] = configuration.workingDirectory;
    turn["sandboxPolicy"] = std::move(sandbox);
    auto started = request("turn/start", std::move(turn), run);
    const RuntimeJSON turnResult = co_await std::move(started);
    // A run that ended meanwhile keeps what it knew; the turn's own messages may already
    // have set the identifier, and this answer is the latest word on it.
    if (!isCurrent(run)) co_return;
    // A missing turn id clears turnID_ rather than keeping an older one.
    const std::string* turnID = text(turnResult["turn"], "id");
    turnID_ = turnID ? std::optional<std::string>(*turnID) : std::nullopt;
}

// Messages with a method and an id are requests that need a reply, a method alone is a
// notification, and an id alone is a response. Anything else is dropped.
void LocalAgentRunner::receiveCodex(const RuntimeJSON& message, const std::string& run) {
    if (!isNonEmptyObject(message)) return;
    const std::string* method = text(message, "method");
    const std::optional<std::string> id = message["id"].identifier();
    if (!method) {
        if (id) receiveCodexResponse(message, *id);
        return;
    }
    if (id) {
        receiveCodexRequest(message, *method, *id, run);
    } else {
        receiveCodexNotification(*method, message["params"], run);
    }
}

void LocalAgentRunner::receiveCodexRequest(const RuntimeJSON& message, const std::string& method,
                                           const std::string& id, const std::string& run) {
    const RuntimeJSON& requestID = message["id"];
    const RuntimeJSON& params = message["params"];
    // Joining run and request id, e.g. run "r1" and request "7" give "r1:7", keeps request ids
    // reused across runs apart.
    const std::string approvalID = run + ":" + id;
    if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
        enqueueApproval(AgentApproval{approvalID, approvalSummary(method, params), /*canAllow=*/true},
                        PendingApproval::codex(requestID, method));
    } else if (method == "item/permissions/requestApproval") {
        enqueueApproval(AgentApproval{approvalID,
                                      "This request needs broader filesystem or network permissions. Change Agent "
                                      "settings and retry; Kelo cannot grant this escalation during a running request.",
                                      /*canAllow=*/false},
                        PendingApproval::codex(requestID, method));
    } else if (method == "mcpServer/elicitation/request") {
        enqueueApproval(AgentApproval{approvalID,
                                      "A connected tool needs interactive setup that Kelo cannot approve here. "
                                      "Reconnect it in Settings and retry.",
                                      /*canAllow=*/false},
                        PendingApproval::codex(requestID, method));
    } else if (method == "item/tool/requestUserInput") {
        // Answered at once with no answers; the user is asked to reply in the conversation
        // instead.
        RuntimeJSON::Object result;
        result["answers"] = RuntimeJSON::Object();
        replyCodex(requestID, "result", std::move(result));
        yield(AgentEvent::activity("The agent needs more information. Reply in the conversation."));
    } else {
        // Any other request gets the JSON-RPC "method not found" error code.
        RuntimeJSON::Object error;
        error["code"] = -32601;
        error["message"] = "This request is not supported by Kelo.";
        replyCodex(requestID, "error", std::move(error));
    }
}

// Deltas grow streamedText_, a completed agentMessage replaces finalText_, and turn/completed or a
// non-retrying error ends the run.
void LocalAgentRunner::receiveCodexNotification(const std::string& method, const RuntimeJSON& params,
                                                const std::string& run) {
    if (method == "item/agentMessage/delta") {
        if (const std::string* delta = text(params, "delta")) {
            streamedText_ += *delta;
            yield(AgentEvent::textDelta(*delta));
        }
    } else if (method == "item/started") {
        if (auto label = activityLabel(text(params["item"], "type"))) yield(AgentEvent::activity(std::move(*label)));
    } else if (method == "item/completed") {
        const RuntimeJSON& item = params["item"];
        const std::string* type = text(item, "type");
        const std::string* complete = text(item, "text");
        if (type && *type == "agentMessage" && complete) finalText_ = *complete;
    } else if (method == "turn/started") {
        const std::string* turnID = text(params["turn"], "id");
        turnID_ = turnID ? std::optional<std::string>(*turnID) : std::nullopt;
    } else if (method == "turn/completed") {
        const RuntimeJSON& turn = params["turn"];
        const std::string* status = text(turn, "status");
        // Only "completed" gives a completion event; "interrupted" ends with an interruption, and
        // any other or missing status with a provider error.
        if (status && *status == "completed") {
            terminalReceived_ = true;
            yield(AgentEvent::completed(!finalText_.empty() ? finalText_ : streamedText_));
            finish(run, nullptr, /*terminate=*/true, EndedBy::program);
        } else if (status && *status == "interrupted") {
            finish(run, std::make_exception_ptr(AgentRuntimeError::interrupted()), /*terminate=*/true,
                   EndedBy::program);
        } else {
            const std::string* described = text(turn["error"], "message");
            const std::string failure = described ? *described : "Codex did not finish this request.";
            finish(run, std::make_exception_ptr(providerError(failure, AgentProvider::codex)), /*terminate=*/true,
                   EndedBy::program);
        }
    } else if (method == "error") {
        // With willRetry true only a reconnecting line is shown and the run continues.
        if (params["willRetry"].boolean() == true) {
            yield(AgentEvent::activity("Codex is reconnecting"));
            return;
        }
        const std::string* described = text(params["error"], "message");
        const std::string failure = described ? *described : "Codex encountered an error.";
        finish(run, std::make_exception_ptr(providerError(failure, AgentProvider::codex)), /*terminate=*/true,
               EndedBy::program);
    }
}

// Sends an object holding the id and one member, e.g. "result" or "error", without waiting. With
// no channel the reply is dropped.
void LocalAgentRunner::replyCodex(const RuntimeJSON& id, std::string_view member, RuntimeJSON value) {
    const std::shared_ptr<AgentProcessChannel> channel = channel_;
    if (!channel) return;
    RuntimeJSON::Object reply;
    reply["id"] = id;
    reply[std::string(member)] = std::move(value);
    // Written in its own task so that handling Codex's messages never waits; replies keep
    // their order, because the channel writes in the order of its send() calls.
    runner_detail::spawnDetached(strand_, [channel, reply = RuntimeJSON(std::move(reply))]() -> awaitable<void> {
        try {
            auto sent = channel->send(reply);
            co_await std::move(sent);
        } catch (const std::exception&) {
            // The program may have closed its input; the run goes on.
        }
    });
}

}  // namespace kelo
