// RelayClaim: the answer to claiming a task for execution.
#pragma once

#include "kelo/models/RelayTask.hpp"

#include <string>
#include <tuple>

namespace kelo {

/// The answer to claiming a task for execution; only ever read.
struct RelayClaim {
    RelayTask task;
    std::string claimId;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("task", &RelayClaim::task),
                          json::requiredField("claimId", &RelayClaim::claimId)};
    }
};

}  // namespace kelo
