// RelayHealth: the relay's answer to a health check.
#pragma once

#include "kelo/models/RelayWorkspace.hpp"

#include <optional>
#include <tuple>

namespace kelo {

/// The relay's answer to a health check.
struct RelayHealth {
    bool googleConfigured = false;
    std::optional<RelayWorkspace> workspace;

    friend bool operator==(const RelayHealth&, const RelayHealth&) = default;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("googleConfigured", &RelayHealth::googleConfigured),
                          json::optionalField("workspace", &RelayHealth::workspace)};
    }
};

}  // namespace kelo
