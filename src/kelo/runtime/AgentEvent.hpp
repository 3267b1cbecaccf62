// AgentEvent: one element of the runner's event stream for a run.
#pragma once

#include "kelo/runtime/AgentApproval.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kelo {

class AgentEvent {
public:
    enum class Case : std::uint8_t {
        /// The next piece of the answer text as it streams.
        textDelta,
        /// A short line on what the run is doing.
        activity,
        /// The agent session that the run uses, so that a later request can resume it.
        session,
        /// An approval request to show the employee.
        approval,
        /// The final answer text; the stream ends after it.
        completed,
    };

    static AgentEvent textDelta(std::string text) { return {Case::textDelta, std::move(text)}; }
    static AgentEvent activity(std::string text) { return {Case::activity, std::move(text)}; }
    static AgentEvent session(std::string id) { return {Case::session, std::move(id)}; }
    static AgentEvent approval(AgentApproval approval) { return {Case::approval, std::move(approval)}; }
    static AgentEvent completed(std::string text) { return {Case::completed, std::move(text)}; }

    [[nodiscard]] Case eventCase() const noexcept { return case_; }
    /// The text of every case but `approval`; nullptr for `approval`.
    [[nodiscard]] const std::string* text() const noexcept { return std::get_if<std::string>(&payload_); }
    /// The payload of `approval`; nullptr for the other cases.
    [[nodiscard]] const AgentApproval* approvalRequest() const noexcept {
        return std::get_if<AgentApproval>(&payload_);
    }

    /// Same case and equal payloads.
    friend bool operator==(const AgentEvent&, const AgentEvent&) = default;

private:
    AgentEvent(Case eventCase, std::variant<std::string, AgentApproval> payload)
        : case_(eventCase), payload_(std::move(payload)) {}

    Case case_;
    std::variant<std::string, AgentApproval> payload_;
};

}  // namespace kelo
