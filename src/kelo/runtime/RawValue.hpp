// Raw-value enumerations: the shared lookups behind every `enum class` with a raw text.
#pragma once

#include "kelo/json/JSONValue.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

/// Specialised per enumeration with `static constexpr std::array allCases` (in case order)
/// and `static constexpr const char* typeName` (for read errors). The enumeration also
/// provides a free `rawValue(E)` found by argument-dependent lookup.
template <class E>
struct RawValueTraits;

/// Every case, in declaration order.
template <class E>
constexpr const auto& allCases() noexcept {
    return RawValueTraits<E>::allCases;
}

/// The case whose raw value is exactly `raw` (case-sensitive), or nothing.
template <class E>
std::optional<E> fromRawValue(std::string_view raw) noexcept {
    for (E value : RawValueTraits<E>::allCases) {
        if (rawValue(value) == raw) return value;
    }
    return std::nullopt;
}

/// Reads the JSON form (the raw value as a string). Throws JSONReadError for anything else.
template <class E>
E fromJSON(const JSONValue& json) {
    const std::string* text = json.string();
    if (!text) throw JSONReadError(std::string("Expected a string for ") + RawValueTraits<E>::typeName + ".");
    if (auto value = fromRawValue<E>(*text)) return *value;
    throw JSONReadError(std::string("Cannot initialize ") + RawValueTraits<E>::typeName + " from invalid value " +
                        *text + ".");
}

/// The JSON form: the raw value as a string.
template <class E>
JSONValue toJSON(E value) {
    return JSONValue(rawValue(value));
}

}  // namespace kelo
