// AgentContextMode: where a run's conversation lives.
#pragma once

#include "kelo/models/RawValueEnum.hpp"

#include <array>
#include <cstdint>

namespace kelo {

enum class AgentContextMode : std::uint8_t {
    /// The run uses a session of its own.
    dedicated,
    /// The run branches from the existing session named by the configuration's sourceSessionID.
    existingSession,
};

/// Not shown to the employee, so without a display name.
template <>
struct RawValueCases<AgentContextMode> {
    static constexpr std::array<RawValueCase<AgentContextMode>, 2> cases{{
        {AgentContextMode::dedicated, "dedicated", ""},
        {AgentContextMode::existingSession, "existingSession", ""},
    }};
};

}  // namespace kelo

namespace kelo::json {

/// In JSON the raw-value string; a string that names no case fails the read.
template <>
struct Coding<AgentContextMode> : StrictRawValueCoding<AgentContextMode> {};

}  // namespace kelo::json
