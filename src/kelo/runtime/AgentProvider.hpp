// AgentProvider: which agent program a configuration runs.
#pragma once

#include "kelo/runtime/RawValue.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace kelo {

enum class AgentProvider : std::uint8_t { codex, claude };

/// "codex" or "claude".
[[nodiscard]] constexpr std::string_view rawValue(AgentProvider provider) noexcept {
    return provider == AgentProvider::codex ? "codex" : "claude";
}

/// The raw value; a provider is identified by it.
[[nodiscard]] constexpr std::string_view id(AgentProvider provider) noexcept { return rawValue(provider); }

/// "Codex" or "Claude Code", as shown to the employee.
[[nodiscard]] constexpr std::string_view displayName(AgentProvider provider) noexcept {
    return provider == AgentProvider::codex ? "Codex" : "Claude Code";
}

template <>
struct RawValueTraits<AgentProvider> {
    static constexpr std::array allCases{AgentProvider::codex, AgentProvider::claude};
    static constexpr const char* typeName = "AgentProvider";
};

}  // namespace kelo
