// RelayPermissions: what an agent lets coworkers do.
#pragma once

#include "kelo/json/RecordCoding.hpp"

#include <string>
#include <tuple>
#include <vector>

namespace kelo {

/// What an agent lets coworkers do, sent when the agent registers.
struct RelayPermissions {
    std::vector<std::string> allowedRecipientIds;
    bool allowIncoming = false;
    bool allowDelegation = false;

    friend bool operator==(const RelayPermissions&, const RelayPermissions&) = default;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("allowedRecipientIds", &RelayPermissions::allowedRecipientIds),
                          json::requiredField("allowIncoming", &RelayPermissions::allowIncoming),
                          json::requiredField("allowDelegation", &RelayPermissions::allowDelegation)};
    }
};

}  // namespace kelo
