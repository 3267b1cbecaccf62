// AgentProvider: which agent program a configuration runs.
#pragma once

#include "kelo/models/RawValueEnum.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace kelo {

enum class AgentProvider : std::uint8_t { codex, claude };

/// "codex" or "claude"; "Codex" or "Claude Code" as shown to the employee.
template <>
struct RawValueCases<AgentProvider> {
    static constexpr std::array<RawValueCase<AgentProvider>, 2> cases{{
        {AgentProvider::codex, "codex", "Codex"},
        {AgentProvider::claude, "claude", "Claude Code"},
    }};
};

/// The raw value; a provider is identified by it.
[[nodiscard]] constexpr std::string_view id(AgentProvider provider) noexcept { return rawValue(provider); }

}  // namespace kelo

namespace kelo::json {

/// In JSON the raw-value string; a string that names no case fails the read.
template <>
struct Coding<AgentProvider> : StrictRawValueCoding<AgentProvider> {};

}  // namespace kelo::json
