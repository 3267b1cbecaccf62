// RelaySession: the signed-in session that the sign-in code exchange gives.
#pragma once

#include "kelo/models/RelayWorkspace.hpp"
#include "kelo/models/WorkspaceMember.hpp"

#include <string>
#include <tuple>

namespace kelo {

/// The signed-in session, as the relay returns it after the sign-in code exchange and as the
/// vault keeps it.
struct RelaySession {
    /// The bearer token of the relay client.
    std::string accessToken;
    /// A timestamp, kept as text.
    std::string expiresAt;
    WorkspaceMember employee;
    RelayWorkspace workspace;

    friend bool operator==(const RelaySession&, const RelaySession&) = default;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("accessToken", &RelaySession::accessToken),
                          json::requiredField("expiresAt", &RelaySession::expiresAt),
                          json::requiredField("employee", &RelaySession::employee),
                          json::requiredField("workspace", &RelaySession::workspace)};
    }
};

}  // namespace kelo
