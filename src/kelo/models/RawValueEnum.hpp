// Enumerations with raw values: each case's raw-value string and display name, the cases in
// order, the exact lookup by raw value, and the JSON form (the raw-value string).
//
// An enumeration takes part by specialising RawValueCases with its table:
//
//     template <>
//     struct RawValueCases<AgentAppearance::Finish> {
//         static constexpr std::array cases{RawValueCase<AgentAppearance::Finish>{AgentAppearance::Finish::matte, "matte", "Velvet"}, ...};
//     };
//
// and then has rawValue(e), displayName(e), allCases<E> and fromRawValue<E>(text).
#pragma once

#include "kelo/json/RecordCoding.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace kelo {

/// One case of an enumeration: the value, its raw-value string and its display name.
template <class E>
struct RawValueCase {
    E value;
    std::string_view rawValue;
    std::string_view displayName;
};

/// Specialised per enumeration with `static constexpr std::array<RawValueCase<E>, N> cases`,
/// in the order of allCases.
template <class E>
struct RawValueCases;

template <class E>
concept RawValueEnum = std::is_enum_v<E> && requires { RawValueCases<E>::cases; };

/// Every case, in order.
template <RawValueEnum E>
inline constexpr auto allCases = [] {
    constexpr auto& cases = RawValueCases<E>::cases;
    std::array<E, cases.size()> all{};
    for (std::size_t i = 0; i < cases.size(); ++i) all[i] = cases[i].value;
    return all;
}();

/// The raw-value string of `value` (also its identifier).
template <RawValueEnum E>
[[nodiscard]] constexpr std::string_view rawValue(E value) noexcept {
    for (const auto& entry : RawValueCases<E>::cases) {
        if (entry.value == value) return entry.rawValue;
    }
    return {};
}

/// The label shown to the employee.
template <RawValueEnum E>
[[nodiscard]] constexpr std::string_view displayName(E value) noexcept {
    for (const auto& entry : RawValueCases<E>::cases) {
        if (entry.value == value) return entry.displayName;
    }
    return {};
}

/// The case whose raw value is exactly `text` (letter case included), or none.
template <RawValueEnum E>
[[nodiscard]] constexpr std::optional<E> fromRawValue(std::string_view text) noexcept {
    for (const auto& entry : RawValueCases<E>::cases) {
        if (entry.rawValue == text) return entry.value;
    }
    return std::nullopt;
}

}  // namespace kelo

namespace kelo::json {

/// An enumeration as its raw-value string. Reading a string that names no case leaves the
/// member as it was: the readers of such members start from their defaults, which is what an
/// unknown word gives. A value that is not a string fails.
template <RawValueEnum E>
struct Coding<E> {
    static void read(Node&& node, E& out) {
        const std::string* text = node.string();
        if (!text) throw RecordReadError::typeMismatch("a string", node);
        if (const std::optional<E> value = fromRawValue<E>(*text)) out = *value;
    }
    static void write(E value, std::string& out) { appendString(out, rawValue(value)); }
    static JSONValue value(E value) { return JSONValue(rawValue(value)); }
};

/// An enumeration as its raw-value string, where a string that names no case fails the
/// record (a required choice, such as a configuration's provider).
template <RawValueEnum E>
struct StrictRawValueCoding {
    static void read(Node&& node, E& out) {
        const std::string* text = node.string();
        if (!text) throw RecordReadError::typeMismatch("a string", node);
        const std::optional<E> value = fromRawValue<E>(*text);
        if (!value) throw RecordReadError(std::string(), "no case named \"" + *text + "\"");
        out = *value;
    }
    static void write(E value, std::string& out) { appendString(out, rawValue(value)); }
    static JSONValue value(E value) { return JSONValue(rawValue(value)); }
};

}  // namespace kelo::json
