// AgentSession: an agent session that a request can resume or branch from.
#pragma once

#include <string>

namespace kelo {

struct AgentSession {
    /// The agent program's own session identifier.
    std::string id;
    std::string title;
    /// The folder in which the session ran.
    std::string workingDirectory;

    friend bool operator==(const AgentSession&, const AgentSession&) = default;
};

}  // namespace kelo
