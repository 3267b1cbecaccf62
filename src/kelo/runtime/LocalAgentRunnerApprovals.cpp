// The runner's approval queue: one approval on screen at a time, in arrival order.
#include "kelo/runtime/LocalAgentRunner.hpp"

#include "kelo/runtime/LocalAgentRunnerDetail.hpp"

#include <algorithm>

namespace kelo {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

constexpr const char* approvedActivity = "Action approved";
constexpr const char* declinedActivity = "Action declined";

}  // namespace

void LocalAgentRunner::enqueueApproval(AgentApproval approval, PendingApproval pending) {
    // Only a Codex request reusing the id of one still waiting meets this; it is dropped unseen.
    if (approvals_.contains(approval.id)) {
        if (pending.automaticDecline) pending.automaticDecline->cancel();  // it must not answer the other
        return;
    }
    approvals_.emplace(approval.id, std::move(pending));
    approvalPrompts_.emplace(approval.id, approval);
    approvalOrder_.push_back(approval.id);
    if (!approvalOnScreen_) {
        approvalOnScreen_ = approval.id;
        yield(AgentEvent::approval(std::move(approval)));
    }
}

awaitable<void> LocalAgentRunner::resolveApproval(std::string id, bool allow) {
    auto op = enter<void>([id = std::move(id), allow](std::shared_ptr<LocalAgentRunner> self) -> awaitable<void> {
        auto answered = self->answerApproval(id, allow);
        co_await std::move(answered);
    });
    co_await std::move(op);
}

awaitable<void> LocalAgentRunner::answerApproval(std::string id, bool allow) {
    const auto found = approvals_.find(id);
    if (found == approvals_.end()) co_return;  // unknown, answered before, or the run has ended
    PendingApproval pending = std::move(found->second);
    approvals_.erase(found);

    // The answered approval keeps its place on screen until its answer has gone out, so that
    // the consumer sees the answer's activity before the next approval, shown once.
    const bool wasOnScreen = approvalOnScreen_ == id;
    const auto prompt = approvalPrompts_.find(id);
    bool approved = allow && prompt != approvalPrompts_.end() && prompt->second.canAllow && !isPrivate();
    if (prompt != approvalPrompts_.end()) approvalPrompts_.erase(prompt);
    std::erase(approvalOrder_, id);

    if (pending.kind == PendingApproval::Kind::claude) {
        if (pending.automaticDecline) pending.automaticDecline->cancel();
        pending.decision.resume(approved);
    } else {
        auto [result, counts] = codexApprovalResult(pending.method, approved);
        approved = counts;
        if (const auto channel = channel_) {
            const std::optional<std::string> run = runID_;
            try {
                RuntimeJSON::Object response;
                response["id"] = std::move(pending.requestID);
                response["result"] = std::move(result);
                auto sent = channel->send(RuntimeJSON(std::move(response)));
                co_await std::move(sent);
            } catch (const std::exception&) {
                approved = false;  // the program never got the approval
            }
            // The write let other steps run: what follows belongs to this run's stream only.
            if (!run || !isCurrent(*run)) co_return;
        }
    }

    yield(AgentEvent::activity(approved ? approvedActivity : declinedActivity));
    if (!wasOnScreen) co_return;
    approvalOnScreen_.reset();
    if (approvalOrder_.empty()) co_return;
    if (const auto next = approvalPrompts_.find(approvalOrder_.front()); next != approvalPrompts_.end()) {
        approvalOnScreen_ = next->first;
        yield(AgentEvent::approval(next->second));
    }
}

std::pair<RuntimeJSON, bool> LocalAgentRunner::codexApprovalResult(std::string_view method, bool approved) {
    RuntimeJSON::Object result;
    if (method == "item/permissions/requestApproval") {
        // Granting no permissions for this turn is how such a request is declined.
        result["permissions"] = RuntimeJSON(RuntimeJSON::Object());
        result["scope"] = RuntimeJSON("turn");
        return {RuntimeJSON(std::move(result)), false};
    }
    if (method == "mcpServer/elicitation/request") {
        result["action"] = RuntimeJSON("decline");
        result["content"] = RuntimeJSON(nullptr);
        return {RuntimeJSON(std::move(result)), false};
    }
    result["decision"] = RuntimeJSON(approved ? "accept" : "decline");
    return {RuntimeJSON(std::move(result)), approved};
}

}  // namespace kelo
