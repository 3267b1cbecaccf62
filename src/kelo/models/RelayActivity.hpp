// RelayActivity: one progress entry of a task.
#pragma once

#include "kelo/json/RecordCoding.hpp"

#include <string>
#include <tuple>

namespace kelo {

/// One progress entry of a task; identified by `id`.
struct RelayActivity {
    std::string id;
    std::string message;
    std::string createdAt;

    friend bool operator==(const RelayActivity&, const RelayActivity&) = default;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("id", &RelayActivity::id),
                          json::requiredField("message", &RelayActivity::message),
                          json::requiredField("createdAt", &RelayActivity::createdAt)};
    }
};

}  // namespace kelo
