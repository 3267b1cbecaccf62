// RelayMessage: one message in a conversation.
#pragma once

#include "kelo/json/RecordCoding.hpp"

#include <optional>
#include <string>
#include <tuple>

namespace kelo {

/// One message in a conversation; identified by `id`.
struct RelayMessage {
    std::string id;
    std::string conversationId;
    std::string senderId;
    std::string body;
    std::string kind;
    // The only two members declared with `optionalField`; the other six use `requiredField`.
    std::optional<std::string> taskId;
    // Like `taskId`, this may be nullopt, which the defaulted equality treats as different from an
    // empty string.
    std::optional<std::string> threadId;
    // A timestamp kept as text, as it arrives.
    std::string createdAt;

    // Compares all eight members exactly, so two messages with the same `id` but any other member
    // different are unequal.
    friend bool operator==(const RelayMessage&, const RelayMessage&) = default;

    static constexpr auto jsonFields() {
        // Fields follow declaration order, with `taskId` and `threadId` declared through
        // `optionalField` between `kind` and `createdAt`.
        return std::tuple{json::requiredField("id", &RelayMessage::id),
                          json::requiredField("conversationId", &RelayMessage::conversationId),
                          json::requiredField("senderId", &RelayMessage::senderId),
                          json::requiredField("body", &RelayMessage::body),
                          json::requiredField("kind", &RelayMessage::kind),
                          json::optionalField("taskId", &RelayMessage::taskId),
                          json::optionalField("threadId", &RelayMessage::threadId),
                          json::requiredField("createdAt", &RelayMessage::createdAt)};
    }
};

}  // namespace kelo
