// RelayConversation: a conversation between members.
#pragma once

#include "kelo/json/RecordCoding.hpp"

#include <string>
#include <tuple>
#include <vector>

namespace kelo {

/// A conversation between members; identified by `id`.
struct RelayConversation {
    std::string id;
    std::string kind;
    std::string name;
    // Kept in the order read. The defaulted equality treats the same members in a different order
    // as a different conversation.
    std::vector<std::string> memberIds;
    std::string createdAt;

    // Compares all five members exactly, including `memberIds` element by element in order.
    friend bool operator==(const RelayConversation&, const RelayConversation&) = default;

    static constexpr auto jsonFields() {
        // Every member uses `requiredField`, in the order of declaration, and `memberIds` is read
        // as a list of strings.
        return std::tuple{json::requiredField("id", &RelayConversation::id),
                          json::requiredField("kind", &RelayConversation::kind),
                          json::requiredField("name", &RelayConversation::name),
                          json::requiredField("memberIds", &RelayConversation::memberIds),
                          json::requiredField("createdAt", &RelayConversation::createdAt)};
    }
};

}  // namespace kelo
