// RelayMCPToken: a tool-server token as the relay issues it.
#pragma once

#include "kelo/json/RecordCoding.hpp"

#include <string>
#include <tuple>

namespace kelo {

/// A token for the tool server, as the relay issues it; only ever read.
struct RelayMCPToken {
    std::string token;
    /// A timestamp, kept as text.
    std::string expiresAt;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("token", &RelayMCPToken::token),
                          json::requiredField("expiresAt", &RelayMCPToken::expiresAt)};
    }
};

}  // namespace kelo
