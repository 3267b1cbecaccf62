// RelayClient's endpoint operations: what each one sends through the request worker and
// what it makes of the answer.
#include "kelo/relay/RelayClient.hpp"
#include "kelo/relay/RelayClientInternal.hpp"

#include "kelo/json/RecordCoding.hpp"
#include "kelo/models/AgentAppearance.hpp"
#include "kelo/models/AgentPersona.hpp"
#include "kelo/models/RelayClaim.hpp"
#include "kelo/models/RelayConversation.hpp"
#include "kelo/models/RelayEventBatch.hpp"
#include "kelo/models/RelayHealth.hpp"
#include "kelo/models/RelayIdentity.hpp"
#include "kelo/models/RelayMCPToken.hpp"
#include "kelo/models/RelayMessage.hpp"
#include "kelo/models/RelayPermissions.hpp"
#include "kelo/models/RelaySession.hpp"
#include "kelo/models/RelaySource.hpp"
#include "kelo/models/RelayTask.hpp"
#include "kelo/models/WorkspaceMember.hpp"

#include <algorithm>
#include <utility>

namespace kelo {
namespace {

using boost::asio::awaitable;

JSONArray stringArray(const std::vector<std::string>& values) {
    JSONArray array;
    array.reserve(values.size());
    for (const std::string& value : values) array.emplace_back(value);
    return array;
}

/// The nickname as the persona name rule makes it (spaces collapsed, cut to 40 characters).
std::string normalizedNickname(std::string nickname) {
    AgentPersona persona = AgentPersona::defaultPersona();
    persona.name = std::move(nickname);
    return persona.normalized().name;
}

using Self = std::shared_ptr<RelayClient>;

}  // namespace

awaitable<void> RelayClient::setAccessToken(std::optional<std::string> token) {
    return enter<void>([token = std::move(token)](Self self) mutable -> awaitable<void> {
        self->token_ = std::move(token);
        co_return;
    });
}

awaitable<RelayHealth> RelayClient::health() {
    return enter<RelayHealth>([](Self self) -> awaitable<RelayHealth> {
        co_return co_await self->request<RelayHealth>("GET", "health", std::nullopt, false, requestTimeout);
    });
}

awaitable<RelaySession> RelayClient::exchange(std::string code, std::string verifier) {
    JSONObject body{{"code", std::move(code)}, {"codeVerifier", std::move(verifier)}};
    return enter<RelaySession>([body = std::move(body)](Self self) mutable -> awaitable<RelaySession> {
        RelaySession session =
            co_await self->request<RelaySession>("POST", "auth/exchange", std::move(body), false, requestTimeout);
        self->token_ = session.accessToken;
        co_return session;
    });
}

awaitable<RelayIdentity> RelayClient::me() {
    return enter<RelayIdentity>([](Self self) -> awaitable<RelayIdentity> {
        co_return co_await self->request<RelayIdentity>("GET", "v1/me", std::nullopt, true, requestTimeout);
    });
}

awaitable<std::vector<WorkspaceMember>> RelayClient::people() {
    return enter<std::vector<WorkspaceMember>>([](Self self) -> awaitable<std::vector<WorkspaceMember>> {
        co_return co_await self->requestWrapped<std::vector<WorkspaceMember>>("people", "GET", "v1/people",
                                                                             std::nullopt, true);
    });
}

awaitable<std::vector<RelayConversation>> RelayClient::conversations() {
    return enter<std::vector<RelayConversation>>([](Self self) -> awaitable<std::vector<RelayConversation>> {
        co_return co_await self->requestWrapped<std::vector<RelayConversation>>("conversations", "GET",
                                                                               "v1/conversations", std::nullopt, true);
    });
}

awaitable<RelayConversation> RelayClient::createConversation(std::string kind, std::optional<std::string> name,
                                                             std::optional<std::string> peerID) {
    JSONObject body{{"kind", std::move(kind)}};
    if (name) body.emplace("name", std::move(*name));
    if (peerID) body.emplace("peerId", std::move(*peerID));
    return enter<RelayConversation>([body = std::move(body)](Self self) mutable -> awaitable<RelayConversation> {
        co_return co_await self->requestWrapped<RelayConversation>("conversation", "POST", "v1/conversations",
                                                                  std::move(body), true);
    });
}

awaitable<std::vector<RelayMessage>> RelayClient::messages(std::string conversationID) {
    std::string path = "v1/conversations/" + safe(conversationID) + "/messages";
    return enter<std::vector<RelayMessage>>(
        [path = std::move(path)](Self self) mutable -> awaitable<std::vector<RelayMessage>> {
            co_return co_await self->requestWrapped<std::vector<RelayMessage>>("messages", "GET", std::move(path),
                                                                              std::nullopt, true);
        });
}

awaitable<RelayMessage> RelayClient::sendMessage(std::string conversationID, std::string body,
                                                 std::optional<std::string> threadID) {
    std::string path = "v1/conversations/" + safe(conversationID) + "/messages";
    JSONObject members{{"body", std::move(body)}};
    if (threadID) members.emplace("threadId", std::move(*threadID));
    return enter<RelayMessage>(
        [path = std::move(path), members = std::move(members)](Self self) mutable -> awaitable<RelayMessage> {
            co_return co_await self->requestWrapped<RelayMessage>("message", "POST", std::move(path),
                                                                 std::move(members), true);
        });
}

awaitable<std::vector<RelayTask>> RelayClient::tasks() {
    return enter<std::vector<RelayTask>>([](Self self) -> awaitable<std::vector<RelayTask>> {
        co_return co_await self->requestWrapped<std::vector<RelayTask>>("tasks", "GET", "v1/tasks", std::nullopt,
                                                                       true);
    });
}

awaitable<RelayTask> RelayClient::task(std::string id) {
    return taskRequest("GET", "v1/tasks/" + safe(id), std::nullopt);
}

awaitable<RelayTask> RelayClient::taskRequest(std::string method, std::string path, std::optional<JSONObject> body) {
    return enter<RelayTask>([method = std::move(method), path = std::move(path),
                             body = std::move(body)](Self self) mutable -> awaitable<RelayTask> {
        co_return co_await self->requestWrapped<RelayTask>("task", std::move(method), std::move(path),
                                                          std::move(body), true);
    });
}

awaitable<void> RelayClient::heartbeat() {
    return enter<void>([](Self self) -> awaitable<void> {
        co_await self->request<JSONValue>("POST", "v1/heartbeat", JSONObject{}, true, requestTimeout);
    });
}

awaitable<void> RelayClient::markUnavailable() {
    return enter<void>([](Self self) -> awaitable<void> {
        co_await self->request<JSONValue>("POST", "v1/offline", JSONObject{}, true, markUnavailableTimeout);
    });
}

awaitable<WorkspaceMember> RelayClient::registerAgent(std::string provider, std::vector<std::string> capabilities,
                                                      RelayPermissions permissions,
                                                      std::optional<std::string> nickname,
                                                      std::optional<AgentAppearance> appearance) {
    return enter<WorkspaceMember>([provider = std::move(provider), capabilities = std::move(capabilities),
                                   permissions = std::move(permissions), nickname = std::move(nickname),
                                   appearance = std::move(appearance)](Self self) mutable -> awaitable<WorkspaceMember> {
        JSONObject body{{"provider", std::move(provider)},
                        {"capabilities", stringArray(capabilities)},
                        {"permissions", json::json(permissions)}};
        if (nickname) body.emplace("nickname", normalizedNickname(std::move(*nickname)));
        if (appearance) body.emplace("appearance", json::json(appearance->normalized()));
        co_return co_await self->requestWrapped<WorkspaceMember>("employee", "POST", "v1/agent", std::move(body),
                                                                true);
    });
}

awaitable<WorkspaceMember> RelayClient::updateAgentProfile(std::string nickname, AgentAppearance appearance) {
    return enter<WorkspaceMember>([nickname = std::move(nickname), appearance = std::move(appearance)](
                                      Self self) mutable -> awaitable<WorkspaceMember> {
        JSONObject body{{"nickname", normalizedNickname(std::move(nickname))},
                        {"appearance", json::json(appearance.normalized())}};
        co_return co_await self->requestWrapped<WorkspaceMember>("employee", "PATCH", "agents/me/profile",
                                                                std::move(body), true);
    });
}

awaitable<RelayTask> RelayClient::createTask(std::string kind, std::string title, std::string prompt,
                                             std::string assigneeID, std::optional<std::string> parentID,
                                             std::optional<std::string> threadID, std::string idempotencyKey) {
    JSONObject body{{"kind", std::move(kind)},
                    {"title", std::move(title)},
                    {"prompt", std::move(prompt)},
                    {"assigneeId", std::move(assigneeID)},
                    {"idempotencyKey", std::move(idempotencyKey)}};
    if (parentID) body.emplace("parentId", std::move(*parentID));
    if (threadID) body.emplace("threadId", std::move(*threadID));
    return taskRequest("POST", "v1/tasks", std::move(body));
}

awaitable<RelayClaim> RelayClient::claim(std::string taskID) {
    std::string path = "v1/tasks/" + safe(taskID) + "/claim";
    return enter<RelayClaim>([path = std::move(path)](Self self) mutable -> awaitable<RelayClaim> {
        co_return co_await self->request<RelayClaim>("POST", std::move(path), JSONObject{}, true, requestTimeout);
    });
}

awaitable<RelayTask> RelayClient::progress(std::string taskID, std::string claimID, std::string message,
                                           bool needsApproval) {
    JSONObject body{{"claimId", std::move(claimID)},
                    {"message", std::move(message)},
                    {"status", needsApproval ? "needs_approval" : "running"}};
    return taskRequest("POST", "v1/tasks/" + safe(taskID) + "/progress", std::move(body));
}

awaitable<RelayTask> RelayClient::complete(std::string taskID, std::string claimID, std::string result,
                                           std::vector<RelaySource> sources, bool failed) {
    return enter<RelayTask>([path = "v1/tasks/" + safe(taskID) + "/result", claimID = std::move(claimID),
                             result = std::move(result), sources = std::move(sources),
                             failed](Self self) mutable -> awaitable<RelayTask> {
        JSONObject body{{"claimId", std::move(claimID)},
                        {"result", std::move(result)},
                        {"sources", json::json(sources)},
                        {"status", failed ? "failed" : "completed"}};
        co_return co_await self->requestWrapped<RelayTask>("task", "POST", std::move(path), std::move(body), true);
    });
}

awaitable<RelayTask> RelayClient::cancel(std::string taskID) {
    return taskRequest("POST", "v1/tasks/" + safe(taskID) + "/cancel", JSONObject{});
}

awaitable<RelayTask> RelayClient::retry(std::string taskID) {
    return taskRequest("POST", "v1/tasks/" + safe(taskID) + "/retry", JSONObject{});
}

awaitable<RelayMCPToken> RelayClient::mcpToken(std::optional<std::string> taskID) {
    JSONObject body;
    if (taskID) body.emplace("taskId", std::move(*taskID));
    return enter<RelayMCPToken>([body = std::move(body)](Self self) mutable -> awaitable<RelayMCPToken> {
        co_return co_await self->request<RelayMCPToken>("POST", "v1/mcp-token", std::move(body), true,
                                                        requestTimeout);
    });
}

awaitable<void> RelayClient::logout() {
    return enter<void>([](Self self) -> awaitable<void> {
        co_await self->request<JSONValue>("POST", "auth/logout", JSONObject{}, true, requestTimeout);
        self->token_.reset();
    });
}

awaitable<RelayEventBatch> RelayClient::eventBatch(std::int64_t after) {
    std::string path = "v1/events?after=" + std::to_string(std::max<std::int64_t>(after, 0));
    return enter<RelayEventBatch>([path = std::move(path)](Self self) mutable -> awaitable<RelayEventBatch> {
        co_return co_await self->request<RelayEventBatch>("GET", std::move(path), std::nullopt, true, requestTimeout);
    });
}

awaitable<JSONValue> RelayClient::rawRequest(std::string method, std::string path, std::optional<JSONObject> body) {
    // Only the relay's own API, never a way out of it.
    const bool allowed =
        path.starts_with("v1/") && path.find("..") == std::string::npos && path.find("://") == std::string::npos;
    return enter<JSONValue>([allowed, method = std::move(method), path = std::move(path),
                             body = std::move(body)](Self self) mutable -> awaitable<JSONValue> {
        if (!allowed) throw RelayError::invalidURL();
        co_return co_await self->request<JSONValue>(std::move(method), std::move(path), std::move(body), true,
                                                    requestTimeout);
    });
}

}  // namespace kelo
