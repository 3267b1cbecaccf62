// WorkspaceMember: an employee of the workspace with the state of their agent.
#pragma once

#include "kelo/json/RecordCoding.hpp"
#include "kelo/models/AgentAppearance.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kelo {

/// An employee of the workspace with the state of their agent; identified by `id`.
/// The relay defines the words of `provider`, `availability` and `capabilities`; they are kept
/// as they come.
struct WorkspaceMember {
    std::string id;
    std::string name;
    std::string email;
    std::optional<std::string> picture;
    std::optional<std::string> provider;
    std::string availability;
    std::vector<std::string> capabilities;
    std::optional<std::string> nickname;
    /// Read by the appearance's own tolerant reader, written normalised.
    std::optional<AgentAppearance> appearance;

    friend bool operator==(const WorkspaceMember&, const WorkspaceMember&) = default;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("id", &WorkspaceMember::id),
                          json::requiredField("name", &WorkspaceMember::name),
                          json::requiredField("email", &WorkspaceMember::email),
                          json::optionalField("picture", &WorkspaceMember::picture),
                          json::optionalField("provider", &WorkspaceMember::provider),
                          json::requiredField("availability", &WorkspaceMember::availability),
                          json::requiredField("capabilities", &WorkspaceMember::capabilities),
                          json::optionalField("nickname", &WorkspaceMember::nickname),
                          json::optionalField("appearance", &WorkspaceMember::appearance)};
    }
};

}  // namespace kelo
