// AgentAppearance: normalisation and the tolerant reader and normalising writer.
#include "kelo/models/AgentAppearance.hpp"

#include "kelo/platform/Text.hpp"

#include <algorithm>
#include <cmath>

namespace kelo {
namespace {

/// `text` trimmed and lower-cased when that names one of `allowed`, else `fallback`.
template <std::size_t N>
std::string normalizedName(std::string_view text, const std::array<std::string_view, N>& allowed,
                           std::string_view fallback) {
    std::string name = platform::lowercased(platform::trimWhiteSpace(text));
    if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) return name;
    return std::string(fallback);
}

double clamped(double value, double low, double high) {
    if (!std::isfinite(value)) return 1.0;
    return std::min(std::max(value, low), high);
}

}  // namespace

AgentAppearance AgentAppearance::normalized() const {
    return AgentAppearance{
        .body = body,
        .color = normalizedName(color, allowedColors, "cream"),
        .eyes = eyes,
        .accessory = accessory,
        .finish = finish,
        .eyeScale = clamped(eyeScale, 0.8, 1.3),
        .eyeSpacing = clamped(eyeSpacing, 0.8, 1.25),
        .accessoryColor = normalizedName(accessoryColor, allowedAccessoryColors, "auto"),
        .animate = animate,
        .decoration = decoration,
        .decorationColor = normalizedName(decorationColor, allowedDecorationColors, "auto"),
    };
}

}  // namespace kelo

namespace kelo::json {

void Coding<AgentAppearance>::read(Node&& node, AgentAppearance& out) {
    AgentAppearance read;
    readFields(std::move(node), read);
    out = read.normalized();
}

void Coding<AgentAppearance>::write(const AgentAppearance& value, std::string& out) {
    writeFields(value.normalized(), out);
}

JSONValue Coding<AgentAppearance>::value(const AgentAppearance& value) { return fieldsValue(value.normalized()); }

}  // namespace kelo::json
