// RelayIdentity: the relay's answer to who is signed in.
#pragma once

#include "kelo/models/RelayWorkspace.hpp"
#include "kelo/models/WorkspaceMember.hpp"

#include <tuple>

namespace kelo {

/// The relay's answer to who is signed in; only ever read.
struct RelayIdentity {
    WorkspaceMember employee;
    RelayWorkspace workspace;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("employee", &RelayIdentity::employee),
                          json::requiredField("workspace", &RelayIdentity::workspace)};
    }
};

}  // namespace kelo
