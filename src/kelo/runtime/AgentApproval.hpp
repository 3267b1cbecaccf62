// AgentApproval: an approval request shown to the employee.
#pragma once

#include <string>

namespace kelo {

struct AgentApproval {
    /// Unique within the runner.
    std::string id;
    /// The text shown to the employee.
    std::string summary;
    /// False when the request can only be declined.
    bool canAllow = false;

    friend bool operator==(const AgentApproval&, const AgentApproval&) = default;
};

}  // namespace kelo
