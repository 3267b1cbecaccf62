// AgentAppearance: normalisation and the tolerant reader and normalising writer.
#include "kelo/models/AgentAppearance.hpp"

#include "kelo/models/AllowList.hpp"

#include <algorithm>
#include <cmath>

namespace kelo {
namespace {

// Clamping keeps a value already in range, so 1.0, 0.8 and 1.3 all stay as they are. A value out
// of range takes the nearer bound: an eye scale of 2.0 becomes 1.3, and 0.5 becomes 0.8.
double clamped(double value, double low, double high) {
    if (!std::isfinite(value)) return 1.0;
    return std::min(std::max(value, low), high);
}

}  // namespace

// Only the three colour strings and the two proportions change. The five enumerations and
// `animate` are copied unchanged, since every value they can hold is already valid.
AgentAppearance AgentAppearance::normalized() const {
    return AgentAppearance{
        .body = body,
        .color = allowedOrFallback(color, allowedColors, "cream"),
        .eyes = eyes,
        .accessory = accessory,
        .finish = finish,
        .eyeScale = clamped(eyeScale, 0.8, 1.3),
        .eyeSpacing = clamped(eyeSpacing, 0.8, 1.25),
        .accessoryColor = allowedOrFallback(accessoryColor, allowedAccessoryColors, "auto"),
        .animate = animate,
        .decoration = decoration,
        .decorationColor = allowedOrFallback(decorationColor, allowedDecorationColors, "auto"),
    };
}

}  // namespace kelo

namespace kelo::json {

void Coding<AgentAppearance>::read(Node&& node, AgentAppearance& out) {
    // Reads into a fresh default-built value, so a member that is missing or unreadable takes its
    // default rather than whatever `out` held before.
    AgentAppearance read;
    readFields(std::move(node), read);
    // `out` is assigned only after `readFields` returns, and it only ever receives a normalised
    // value.
    out = read.normalized();
}

void Coding<AgentAppearance>::write(const AgentAppearance& value, std::string& out) {
    writeFields(value.normalized(), out);
}

// Builds the value from the normalised copy too, so this form agrees with what `write` produces.
JSONValue Coding<AgentAppearance>::value(const AgentAppearance& value) { return fieldsValue(value.normalized()); }

}  // namespace kelo::json
