// AgentPersona: how an employee's agent presents itself, and the instruction text it adds.
#pragma once

#include "kelo/json/RecordCoding.hpp"
#include "kelo/models/AgentAppearance.hpp"
#include "kelo/models/RawValueEnum.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace kelo {

/// How an employee's agent presents itself: a display name, a symbol and a tint, a
/// personality and a response style, the employee's standing instructions, and its avatar.
///
/// "Character" below is a user-perceived character (platform/Text.hpp). Built memberwise it
/// holds what it is given; `normalized()` makes it valid. It is written only normalised and
/// normalised again when read. A default-built value is the default persona. Equality
/// compares the members as they are, not normalised.
struct AgentPersona {
    enum class Personality : std::uint8_t { balanced, thoughtful, direct, friendly };
    enum class ResponseStyle : std::uint8_t { adaptive, concise, detailed };

    /// At most 40 characters once normalised; may be empty.
    std::string name;
    /// One of `allowedSymbols` once normalised.
    std::string symbol = "sparkle";
    /// One of `allowedTints` once normalised.
    std::string tint = "graphite";
    Personality personality = Personality::balanced;
    ResponseStyle responseStyle = ResponseStyle::adaptive;
    /// The employee's custom instructions; at most 4000 characters once normalised.
    std::string instructions;
    AgentAppearance appearance;

    static constexpr std::array<std::string_view, 6> allowedSymbols{"sparkle", "bolt", "leaf",
                                                                    "sun.max", "moon", "command"};
    static constexpr std::array<std::string_view, 5> allowedTints{"graphite", "ocean", "moss", "amber", "rose"};

    /// The persona used wherever none is given; already normalised.
    [[nodiscard]] static AgentPersona defaultPersona() { return {}; }

    /// A normalised copy. The name loses U+0000, has its words (split at white space) joined by
    /// single spaces and keeps its first 40 characters, with no trimming after the cut; symbol
    /// and tint are trimmed, lower-cased and matched against their lists (else "sparkle" and
    /// "graphite"); the instructions lose U+0000, are trimmed and keep their first 4000
    /// characters; the appearance is normalised. Idempotent.
    [[nodiscard]] AgentPersona normalized() const;

    /// The persona's instruction text for the agent program, from the normalised copy: fixed
    /// guidance with the personality's and response style's sentences, and the preferences as
    /// JSON with sorted keys and an unescaped "/" (name and instructions left out when empty).
    [[nodiscard]] std::string runtimeInstructions() const;

    friend bool operator==(const AgentPersona&, const AgentPersona&) = default;

    /// Missing or null members keep their defaults; a member of the wrong JSON type fails the
    /// read; a personality or response style that names no case keeps its default.
    static constexpr auto jsonFields() {
        return std::tuple{json::defaultedField("name", &AgentPersona::name),
                          json::defaultedField("symbol", &AgentPersona::symbol),
                          json::defaultedField("tint", &AgentPersona::tint),
                          json::defaultedField("personality", &AgentPersona::personality),
                          json::defaultedField("responseStyle", &AgentPersona::responseStyle),
                          json::defaultedField("instructions", &AgentPersona::instructions),
                          json::defaultedField("appearance", &AgentPersona::appearance)};
    }
};

template <>
struct RawValueCases<AgentPersona::Personality> {
    using enum AgentPersona::Personality;
    static constexpr std::array<RawValueCase<AgentPersona::Personality>, 4> cases{{
        {balanced, "balanced", "Balanced"},
        {thoughtful, "thoughtful", "Thoughtful"},
        {direct, "direct", "Direct"},
        {friendly, "friendly", "Friendly"},
    }};
};

template <>
struct RawValueCases<AgentPersona::ResponseStyle> {
    using enum AgentPersona::ResponseStyle;
    static constexpr std::array<RawValueCase<AgentPersona::ResponseStyle>, 3> cases{{
        {adaptive, "adaptive", "Adaptive"},
        {concise, "concise", "Concise"},
        {detailed, "detailed", "Detailed"},
    }};
};

}  // namespace kelo

namespace kelo::json {

/// The persona's own reader and writer: reading gives the normalised result; writing writes
/// the normalised copy, all seven members.
template <>
struct Coding<AgentPersona> {
    static void read(Node&& node, AgentPersona& out);
    static void write(const AgentPersona& value, std::string& out);
    static JSONValue value(const AgentPersona& value);
};

}  // namespace kelo::json
