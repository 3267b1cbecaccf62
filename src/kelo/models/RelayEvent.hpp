// RelayEvent: one numbered change in the workspace.
#pragma once

#include "kelo/models/RelayConversation.hpp"
#include "kelo/models/RelayMessage.hpp"
#include "kelo/models/RelayTask.hpp"
#include "kelo/models/WorkspaceMember.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace kelo {

/// One numbered change in the workspace, carrying what changed; identified by `id`; only
/// ever read.
struct RelayEvent {
    std::int64_t id = 0;
    std::string type;
    std::optional<RelayTask> task;
    std::optional<WorkspaceMember> employee;
    std::optional<RelayConversation> conversation;
    std::optional<RelayMessage> message;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("id", &RelayEvent::id),
                          json::requiredField("type", &RelayEvent::type),
                          json::optionalField("task", &RelayEvent::task),
                          json::optionalField("employee", &RelayEvent::employee),
                          json::optionalField("conversation", &RelayEvent::conversation),
                          json::optionalField("message", &RelayEvent::message)};
    }
};

}  // namespace kelo
