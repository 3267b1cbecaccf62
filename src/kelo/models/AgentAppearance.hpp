// AgentAppearance: the avatar of an employee's agent, never refused but normalised.
#pragma once

#include "kelo/json/RecordCoding.hpp"
#include "kelo/models/RawValueEnum.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace kelo {

/// The avatar of an employee's agent: a body shape, colours, eyes, an accessory, a finish, two
/// eye proportions, an animation switch and a decoration.
///
/// Built memberwise it holds what it is given; `normalized()` makes it valid. It is written
/// only normalised, and read tolerantly: a member that is missing or cannot be read takes its
/// default, and the result is normalised. A default-built value is the default appearance.
/// Equality compares the members as they are, not normalised.
struct AgentAppearance {
    enum class Body : std::uint8_t { round, square, capsule, flower, triangle, heart };
    enum class Eyes : std::uint8_t { round, sleepy, bright };
    enum class Accessory : std::uint8_t { none, glasses, headphones, roundGlasses };
    enum class Finish : std::uint8_t { matte, soft };
    enum class Decoration : std::uint8_t { none, cap, beret, bow, flower, star };

    Body body = Body::round;
    /// One of `allowedColors` once normalised.
    std::string color = "cream";
    Eyes eyes = Eyes::round;
    Accessory accessory = Accessory::none;
    Finish finish = Finish::matte;
    /// 0.8 to 1.3 once normalised.
    double eyeScale = 1.0;
    /// 0.8 to 1.25 once normalised.
    double eyeSpacing = 1.0;
    /// One of `allowedAccessoryColors` once normalised.
    std::string accessoryColor = "auto";
    bool animate = true;
    Decoration decoration = Decoration::none;
    /// One of `allowedDecorationColors` once normalised.
    std::string decorationColor = "auto";

    static constexpr std::array<std::string_view, 16> allowedColors{
        "cream", "ocean", "moss", "amber", "rose",  "graphite", "lavender", "coral",
        "sky",   "mint",  "lemon", "orange", "magenta", "lilac", "teal", "cocoa"};
    /// "auto" and then `allowedColors`.
    static constexpr std::array<std::string_view, 17> allowedAccessoryColors{
        "auto", "cream", "ocean", "moss", "amber", "rose",  "graphite", "lavender", "coral",
        "sky",  "mint",  "lemon", "orange", "magenta", "lilac", "teal", "cocoa"};
    /// "auto" and then `allowedColors`, a list of its own.
    static constexpr std::array<std::string_view, 17> allowedDecorationColors{
        "auto", "cream", "ocean", "moss", "amber", "rose",  "graphite", "lavender", "coral",
        "sky",  "mint",  "lemon", "orange", "magenta", "lilac", "teal", "cocoa"};

    /// The appearance used wherever none is given; already normalised.
    [[nodiscard]] static AgentAppearance defaultAppearance() { return {}; }

    /// A normalised copy: colours trimmed, lower-cased and matched against their lists (else
    /// "cream" for the body, "auto" for the others), the eye proportions clamped (a value
    /// that is not finite becomes 1.0). Idempotent.
    [[nodiscard]] AgentAppearance normalized() const;

    friend bool operator==(const AgentAppearance&, const AgentAppearance&) = default;

    /// Every member is read leniently: whatever cannot be read keeps its default.
    static constexpr auto jsonFields() {
        return std::tuple{json::lenientField("body", &AgentAppearance::body),
                          json::lenientField("color", &AgentAppearance::color),
                          json::lenientField("eyes", &AgentAppearance::eyes),
                          json::lenientField("accessory", &AgentAppearance::accessory),
                          json::lenientField("finish", &AgentAppearance::finish),
                          json::lenientField("eyeScale", &AgentAppearance::eyeScale),
                          json::lenientField("eyeSpacing", &AgentAppearance::eyeSpacing),
                          json::lenientField("accessoryColor", &AgentAppearance::accessoryColor),
                          json::lenientField("animate", &AgentAppearance::animate),
                          json::lenientField("decoration", &AgentAppearance::decoration),
                          json::lenientField("decorationColor", &AgentAppearance::decorationColor)};
    }
};

template <>
struct RawValueCases<AgentAppearance::Body> {
    using enum AgentAppearance::Body;
    static constexpr std::array<RawValueCase<AgentAppearance::Body>, 6> cases{{
        {round, "round", "Round"},
        {square, "square", "Square"},
        {capsule, "capsule", "Capsule"},
        {flower, "flower", "Flower"},
        {triangle, "triangle", "Triangle"},
        {heart, "heart", "Heart"},
    }};
};

template <>
struct RawValueCases<AgentAppearance::Eyes> {
    using enum AgentAppearance::Eyes;
    static constexpr std::array<RawValueCase<AgentAppearance::Eyes>, 3> cases{{
        {round, "round", "Round"},
        {sleepy, "sleepy", "Sleepy"},
        {bright, "bright", "Bright"},
    }};
};

template <>
struct RawValueCases<AgentAppearance::Accessory> {
    using enum AgentAppearance::Accessory;
    static constexpr std::array<RawValueCase<AgentAppearance::Accessory>, 4> cases{{
        {none, "none", "None"},
        {glasses, "glasses", "Glasses"},
        {headphones, "headphones", "Headphones"},
        {roundGlasses, "roundGlasses", "Round glasses"},
    }};
};

template <>
struct RawValueCases<AgentAppearance::Finish> {
    using enum AgentAppearance::Finish;
    static constexpr std::array<RawValueCase<AgentAppearance::Finish>, 2> cases{{
        {matte, "matte", "Velvet"},
        {soft, "soft", "Soft"},
    }};
};

template <>
struct RawValueCases<AgentAppearance::Decoration> {
    using enum AgentAppearance::Decoration;
    static constexpr std::array<RawValueCase<AgentAppearance::Decoration>, 6> cases{{
        {none, "none", "None"},
        {cap, "cap", "Cap"},
        {beret, "beret", "Beret"},
        {bow, "bow", "Bow"},
        {flower, "flower", "Flower"},
        {star, "star", "Star"},
    }};
};

}  // namespace kelo

namespace kelo::json {

/// The appearance's own reader and writer: reading fails only when the value is not an
/// object, and gives the normalised result; writing writes the normalised copy, all eleven
/// members, so its numbers are always finite.
template <>
struct Coding<AgentAppearance> {
    static void read(Node&& node, AgentAppearance& out);
    static void write(const AgentAppearance& value, std::string& out);
    static JSONValue value(const AgentAppearance& value);
};

}  // namespace kelo::json
