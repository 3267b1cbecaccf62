// RelayTask: a task on the relay, the unit of work that one agent asks of another.
#pragma once

#include "kelo/json/RecordCoding.hpp"
#include "kelo/models/RelayActivity.hpp"
#include "kelo/models/RelaySource.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kelo {

/// A task on the relay: the prompt, the state, the progress entries and the result with its
/// sources; identified by `id`. The relay defines the words of `kind` and `status`.
struct RelayTask {
    std::string id;
    std::string kind;
    std::string title;
    std::string prompt;
    std::string createdById;
    std::string assigneeId;
    std::optional<std::string> parentId;
    std::optional<std::string> conversationId;
    std::optional<std::string> threadId;
    std::string status;
    std::optional<std::string> result;
    std::vector<RelaySource> sources;
    std::string createdAt;
    std::string updatedAt;
    std::vector<RelayActivity> progress;

    /// Whether `status` is exactly "completed", "failed" or "cancelled" (letter case included).
    [[nodiscard]] bool isTerminal() const noexcept {
        const std::string_view word = status;
        return word == "completed" || word == "failed" || word == "cancelled";
    }

    friend bool operator==(const RelayTask&, const RelayTask&) = default;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("id", &RelayTask::id),
                          json::requiredField("kind", &RelayTask::kind),
                          json::requiredField("title", &RelayTask::title),
                          json::requiredField("prompt", &RelayTask::prompt),
                          json::requiredField("createdById", &RelayTask::createdById),
                          json::requiredField("assigneeId", &RelayTask::assigneeId),
                          json::optionalField("parentId", &RelayTask::parentId),
                          json::optionalField("conversationId", &RelayTask::conversationId),
                          json::optionalField("threadId", &RelayTask::threadId),
                          json::requiredField("status", &RelayTask::status),
                          json::optionalField("result", &RelayTask::result),
                          json::requiredField("sources", &RelayTask::sources),
                          json::requiredField("createdAt", &RelayTask::createdAt),
                          json::requiredField("updatedAt", &RelayTask::updatedAt),
                          json::requiredField("progress", &RelayTask::progress)};
    }
};

}  // namespace kelo
