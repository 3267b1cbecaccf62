// JSONValue: the system's free-form six-case JSON value, with its reader and writer.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <algorithm>
#include <initializer_list>
#include <tuple>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelo {

class JSONValue;

/// The members of a JSON object: names are unique and kept sorted, which makes the
/// object's written form deterministic; the order is not part of the value. Stored flat,
/// so reading an object costs one allocation; the interface is a subset of std::map's.
class JSONObject {
public:
    using key_type = std::string;
    using mapped_type = JSONValue;
    using value_type = std::pair<std::string, JSONValue>;
    using Storage = std::vector<value_type>;
    using iterator = Storage::iterator;
    using const_iterator = Storage::const_iterator;
    using size_type = std::size_t;

    JSONObject() = default;
    JSONObject(std::initializer_list<value_type> members);
    /// Takes members in any order; of two with the same name, the later one stays.
    static JSONObject fromUnsorted(Storage members);

    // Bodies follow JSONValue's definition: the members' type must be complete first.
    [[nodiscard]] iterator begin() noexcept;
    [[nodiscard]] iterator end() noexcept;
    [[nodiscard]] const_iterator begin() const noexcept;
    [[nodiscard]] const_iterator end() const noexcept;
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] bool empty() const noexcept;
    void clear() noexcept;

    [[nodiscard]] iterator find(std::string_view name) noexcept;
    [[nodiscard]] const_iterator find(std::string_view name) const noexcept;
    [[nodiscard]] bool contains(std::string_view name) const noexcept;
    [[nodiscard]] std::size_t count(std::string_view name) const noexcept;
    /// Throws std::out_of_range when there is no such member.
    [[nodiscard]] JSONValue& at(std::string_view name);
    [[nodiscard]] const JSONValue& at(std::string_view name) const;
    JSONValue& operator[](std::string_view name);

    /// Adds the member unless the name is taken; like std::map, reports which happened.
    template <class Key, class... Args>
        requires std::constructible_from<std::string, Key&&>
    std::pair<iterator, bool> emplace(Key&& name, Args&&... args);
    template <class Key, class... Args>
        requires std::constructible_from<std::string, Key&&>
    std::pair<iterator, bool> try_emplace(Key&& name, Args&&... args);
    std::pair<iterator, bool> insert(value_type member);
    /// Sets the member, replacing a value already there.
    std::pair<iterator, bool> insert_or_assign(std::string name, JSONValue value);
    std::size_t erase(std::string_view name);
    iterator erase(const_iterator position);

    friend bool operator==(const JSONObject& a, const JSONObject& b) noexcept;

private:
    [[nodiscard]] iterator lowerBound(std::string_view name) noexcept;
    Storage members_;
};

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

    /// The size of the compact JSON text, found without writing it: lets a writer of a long
    /// value reserve its room once. Throws JSONWriteError as encode() would.
    [[nodiscard]] std::size_t encodedSize(const JSONWriteOptions& options = {}) const;

private:
    std::variant<JSONObject, JSONArray, std::string, double, bool, std::nullptr_t> storage_;
};

inline JSONObject::JSONObject(std::initializer_list<value_type> members)
    : JSONObject(fromUnsorted(Storage(members))) {}

inline JSONObject::iterator JSONObject::lowerBound(std::string_view name) noexcept {
    return std::lower_bound(members_.begin(), members_.end(), name,
                            [](const value_type& member, std::string_view key) { return member.first < key; });
}

inline JSONObject::iterator JSONObject::find(std::string_view name) noexcept {
    auto it = lowerBound(name);
    return it != members_.end() && it->first == name ? it : members_.end();
}

inline JSONObject::const_iterator JSONObject::find(std::string_view name) const noexcept {
    return const_cast<JSONObject*>(this)->find(name);
}

inline JSONObject::iterator JSONObject::begin() noexcept { return members_.begin(); }
inline JSONObject::iterator JSONObject::end() noexcept { return members_.end(); }
inline JSONObject::const_iterator JSONObject::begin() const noexcept { return members_.begin(); }
inline JSONObject::const_iterator JSONObject::end() const noexcept { return members_.end(); }
inline std::size_t JSONObject::size() const noexcept { return members_.size(); }
inline bool JSONObject::empty() const noexcept { return members_.empty(); }
inline void JSONObject::clear() noexcept { members_.clear(); }
inline JSONObject::iterator JSONObject::erase(const_iterator position) { return members_.erase(position); }
inline bool JSONObject::contains(std::string_view name) const noexcept { return find(name) != end(); }
inline std::size_t JSONObject::count(std::string_view name) const noexcept { return contains(name) ? 1 : 0; }

template <class Key, class... Args>
    requires std::constructible_from<std::string, Key&&>
std::pair<JSONObject::iterator, bool> JSONObject::try_emplace(Key&& name, Args&&... args) {
    return emplace(std::forward<Key>(name), std::forward<Args>(args)...);
}

template <class Key, class... Args>
    requires std::constructible_from<std::string, Key&&>
std::pair<JSONObject::iterator, bool> JSONObject::emplace(Key&& name, Args&&... args) {
    std::string key(std::forward<Key>(name));
    auto it = lowerBound(key);
    if (it != members_.end() && it->first == key) return {it, false};
    it = members_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
}

inline std::pair<JSONObject::iterator, bool> JSONObject::insert(value_type member) {
    return emplace(std::move(member.first), std::move(member.second));
}

namespace json {

/// Appends `text` (UTF-8) as a JSON string literal, quotes included.
void appendString(std::string& out, std::string_view text, const JSONWriteOptions& options = {});

/// The size of appendString's output for `text`, quotes included: lets a writer reserve
/// a long string's room once instead of growing and copying it.
[[nodiscard]] std::size_t stringLiteralSize(std::string_view text, const JSONWriteOptions& options = {}) noexcept;

/// Appends a float by the system's number rules. Throws JSONWriteError when not finite.
void appendNumber(std::string& out, double value);

/// Appends a 64-bit integer in plain decimal.
void appendInteger(std::string& out, std::int64_t value);

}  // namespace json
}  // namespace kelo
