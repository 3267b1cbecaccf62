// JSONValue: the system's free-form six-case JSON value, with its reader and writer.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelo {

class JSONValue;

/// Member names are unique; the map's order is not part of the value.
using JSONObject = std::map<std::string, JSONValue, std::less<>>;
using JSONArray = std::vector<JSONValue>;

/// Text that is not JSON, or JSON that does not fit what was asked for. `what()` names
/// the reason.
class JSONReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Writing failed: only a NaN or infinite number cannot be written.
class JSONWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// How a document is written. The defaults are the rules every writer of the system
/// follows; only the persona's embedded preferences leave "/" unescaped.
struct JSONWriteOptions {
    bool escapeSolidus = true;
};

class JSONValue {
public:
    /// The six cases, in their order.
    enum class Kind : std::uint8_t { object, array, string, number, boolean, null };

    JSONValue() noexcept : storage_(nullptr) {}
    JSONValue(std::nullptr_t) noexcept : storage_(nullptr) {}
    JSONValue(JSONObject value) : storage_(std::move(value)) {}
    JSONValue(JSONArray value) : storage_(std::move(value)) {}
    JSONValue(std::string value) : storage_(std::move(value)) {}
    JSONValue(std::string_view value) : storage_(std::string(value)) {}
    JSONValue(const char* value) : storage_(std::string(value)) {}
    JSONValue(double value) noexcept : storage_(value) {}
    JSONValue(bool value) noexcept : storage_(value) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    JSONValue(T value) noexcept : storage_(static_cast<double>(value)) {}

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    [[nodiscard]] bool isNull() const noexcept { return kind() == Kind::null; }

    // Accessors: the payload for that case only, never a conversion.
    [[nodiscard]] const std::string* string() const noexcept { return std::get_if<std::string>(&storage_); }
    [[nodiscard]] const JSONObject* object() const noexcept { return std::get_if<JSONObject>(&storage_); }
    [[nodiscard]] const JSONArray* array() const noexcept { return std::get_if<JSONArray>(&storage_); }
    [[nodiscard]] std::optional<double> number() const noexcept;
    [[nodiscard]] std::optional<bool> boolean() const noexcept;

    [[nodiscard]] JSONObject* object() noexcept { return std::get_if<JSONObject>(&storage_); }
    [[nodiscard]] JSONArray* array() noexcept { return std::get_if<JSONArray>(&storage_); }

    /// Member `name` of an object value, or nullptr (also for values that are not objects).
    [[nodiscard]] const JSONValue* member(std::string_view name) const noexcept;

    /// Same case and equal payloads; numbers compare as floats (NaN equals nothing, 0 equals -0).
    friend bool operator==(const JSONValue& a, const JSONValue& b) noexcept;

    /// Reads exactly one JSON document (RFC 8259, UTF-8). Throws JSONReadError.
    [[nodiscard]] static JSONValue parse(std::string_view text);

    /// The compact JSON text of this value. Throws JSONWriteError for a non-finite number;
    /// no text is produced then.
    [[nodiscard]] std::string encoded(const JSONWriteOptions& options = {}) const;

    /// Appends the compact JSON text to `out`. On JSONWriteError `out` is left as it was.
    void encode(std::string& out, const JSONWriteOptions& options = {}) const;

private:
    std::variant<JSONObject, JSONArray, std::string, double, bool, std::nullptr_t> storage_;
};

namespace json {

/// Appends `text` (UTF-8) as a JSON string literal, quotes included.
void appendString(std::string& out, std::string_view text, const JSONWriteOptions& options = {});

/// Appends a float by the system's number rules. Throws JSONWriteError when not finite.
void appendNumber(std::string& out, double value);

/// Appends a 64-bit integer in plain decimal.
void appendInteger(std::string& out, std::int64_t value);

}  // namespace json
}  // namespace kelo
