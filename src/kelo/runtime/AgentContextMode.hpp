// AgentContextMode: where a run's conversation lives.
#pragma once

#include "kelo/runtime/RawValue.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace kelo {

enum class AgentContextMode : std::uint8_t {
    /// The run uses a session of its own.
    dedicated,
    /// The run branches from the existing session named by the configuration's sourceSessionID.
    existingSession,
};

[[nodiscard]] constexpr std::string_view rawValue(AgentContextMode mode) noexcept {
    return mode == AgentContextMode::dedicated ? "dedicated" : "existingSession";
}

template <>
struct RawValueTraits<AgentContextMode> {
    static constexpr std::array allCases{AgentContextMode::dedicated, AgentContextMode::existingSession};
    static constexpr const char* typeName = "AgentContextMode";
};

}  // namespace kelo
