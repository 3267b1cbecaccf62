// RuntimeJSON: the JSON value of every message exchanged with an agent program.
#pragma once

#include "kelo/json/JSONValue.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelo {

/// Six cases like JSONValue, kept apart from it so that the agent programs' wire and the
/// rest of the system never mix. Reading fails with JSONReadError, writing a non-finite
/// number with JSONWriteError; the text written follows the system's JSON rules (compact,
/// "/" escaped, integral numbers without a fraction).
class RuntimeJSON {
public:
    using Object = std::map<std::string, RuntimeJSON, std::less<>>;
    using Array = std::vector<RuntimeJSON>;

    enum class Kind : std::uint8_t { object, array, string, number, boolean, null };

    RuntimeJSON() noexcept : storage_(nullptr) {}
    RuntimeJSON(std::nullptr_t) noexcept : storage_(nullptr) {}
    RuntimeJSON(Object value) : storage_(std::move(value)) {}
    RuntimeJSON(Array value) : storage_(std::move(value)) {}
    RuntimeJSON(std::string value) : storage_(std::move(value)) {}
    RuntimeJSON(std::string_view value) : storage_(std::string(value)) {}
    RuntimeJSON(const char* value) : storage_(std::string(value)) {}
    RuntimeJSON(double value) noexcept : storage_(value) {}
    RuntimeJSON(bool value) noexcept : storage_(value) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    RuntimeJSON(T value) noexcept : storage_(static_cast<double>(value)) {}

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    [[nodiscard]] bool isNull() const noexcept { return kind() == Kind::null; }

    // The payload for that case only, never a conversion.
    [[nodiscard]] const Object* object() const noexcept { return std::get_if<Object>(&storage_); }
    [[nodiscard]] const Array* array() const noexcept { return std::get_if<Array>(&storage_); }
    [[nodiscard]] const std::string* string() const noexcept { return std::get_if<std::string>(&storage_); }
    [[nodiscard]] std::optional<double> number() const noexcept;
    [[nodiscard]] std::optional<bool> boolean() const noexcept;
    [[nodiscard]] Object* object() noexcept { return std::get_if<Object>(&storage_); }
    [[nodiscard]] Array* array() noexcept { return std::get_if<Array>(&storage_); }

    /// Member `key` of an object; null for a missing member, a null member and any value
    /// that is not an object. The reference stays valid as long as this value does.
    [[nodiscard]] const RuntimeJSON& operator[](std::string_view key) const noexcept;

    /// The JSON-RPC identifier form: a string unchanged, or a finite integral number in
    /// [-2^63, 2^63) as plain decimal ("-0" gives "0"); nothing for anything else.
    [[nodiscard]] std::optional<std::string> identifier() const;

    /// The compact JSON text; empty when the value holds a non-finite number.
    [[nodiscard]] std::string encodedString() const;

    /// The compact JSON text. Throws JSONWriteError for a non-finite number.
    [[nodiscard]] std::string encoded() const;
    /// Appends the compact JSON text; on JSONWriteError `out` is left as it was.
    void encode(std::string& out) const;

    /// Reads exactly one JSON document (UTF-8). Throws JSONReadError.
    [[nodiscard]] static RuntimeJSON parse(std::string_view text);

    /// Same case and equal payloads; numbers compare numerically (NaN equals nothing).
    friend bool operator==(const RuntimeJSON& a, const RuntimeJSON& b) noexcept;

private:
    std::variant<Object, Array, std::string, double, bool, std::nullptr_t> storage_;
};

}  // namespace kelo
