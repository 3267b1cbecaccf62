// RelayWorkspace: a workspace on the relay.
#pragma once

#include "kelo/json/RecordCoding.hpp"

#include <string>
#include <tuple>

namespace kelo {

/// A workspace on the relay.
struct RelayWorkspace {
    std::string id;
    std::string name;

    friend bool operator==(const RelayWorkspace&, const RelayWorkspace&) = default;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("id", &RelayWorkspace::id),
                          json::requiredField("name", &RelayWorkspace::name)};
    }
};

}  // namespace kelo
