// Record coding: the one generic mechanism by which records read and write their JSON form,
// driven by each record's field list.
//
// A record is a struct with a static `jsonFields()` that returns a tuple of fields, each made
// by `requiredField`, `optionalField`, `defaultedField` or `lenientField` from the member's
// JSON key and a pointer to the member:
//
//     struct RelaySource {
//         std::string title;
//         std::string url;
//         static constexpr auto jsonFields() {
//             return std::tuple{json::requiredField("title", &RelaySource::title),
//                               json::requiredField("url", &RelaySource::url)};
//         }
//     };
//
// Reading (`decode`) takes the fields in list order; the first failing field ends the read
// with a RecordReadError naming it. Writing (`encode`, and `json` for the JSONValue form)
// gives one object with a member per field, leaving absent optional fields out. A member type
// is coded by `Coding<T>`: strings, bools, 64-bit integers, floats, lists and records are
// covered here; a type with a reader of its own specialises `Coding` (see AgentAppearance).
#pragma once

#include "kelo/json/JSONValue.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelo::json {

/// A JSON value as records read it. The same six cases as JSONValue, but a number keeps its
/// text, so that a 64-bit integer field reads the exact integer written (9007199254740993
/// stays itself instead of passing through a double) and a float field is rounded once,
/// correctly, from the digits. Objects keep their members in document order; a later
/// duplicate of a name wins on lookup, as it does in JSONValue.
///
/// Readers take nodes by rvalue reference and move strings and elements out of them.
class Node {
public:
    enum class Kind : std::uint8_t { object, array, string, number, boolean, null };

    /// A number exactly as written: valid JSON number syntax.
    struct Number {
        std::string text;
    };
    using Member = std::pair<std::string, Node>;
    using Members = std::vector<Member>;
    using Elements = std::vector<Node>;

    Node() noexcept : storage_(nullptr) {}
    explicit Node(Members members) : storage_(std::move(members)) {}
    explicit Node(Elements elements) : storage_(std::move(elements)) {}
    explicit Node(std::string text) : storage_(std::move(text)) {}
    explicit Node(Number number) : storage_(std::move(number)) {}
    explicit Node(bool value) noexcept : storage_(value) {}
    explicit Node(std::nullptr_t) noexcept : storage_(nullptr) {}

    /// The same value; a number keeps its exact value (an integral float stays that integer).
    /// Throws JSONWriteError for a non-finite number, which has no JSON text.
    explicit Node(const JSONValue& value);

    /// Reads exactly one JSON document (RFC 8259, UTF-8), with the strictness of
    /// JSONValue::parse. Throws JSONReadError.
    [[nodiscard]] static Node parse(std::string_view text);

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    [[nodiscard]] bool isNull() const noexcept { return kind() == Kind::null; }

    // Accessors: the payload for that case only, never a conversion.
    [[nodiscard]] Members* object() noexcept { return std::get_if<Members>(&storage_); }
    [[nodiscard]] const Members* object() const noexcept { return std::get_if<Members>(&storage_); }
    [[nodiscard]] Elements* array() noexcept { return std::get_if<Elements>(&storage_); }
    [[nodiscard]] const Elements* array() const noexcept { return std::get_if<Elements>(&storage_); }
    [[nodiscard]] std::string* string() noexcept { return std::get_if<std::string>(&storage_); }
    [[nodiscard]] const std::string* string() const noexcept { return std::get_if<std::string>(&storage_); }
    [[nodiscard]] const Number* number() const noexcept { return std::get_if<Number>(&storage_); }
    [[nodiscard]] std::optional<bool> boolean() const noexcept;

    /// The last member named `key`; nullptr when there is none or this is not an object.
    [[nodiscard]] Node* member(std::string_view key) noexcept;

    /// "an object", "an array", "a string", "a number", "a bool" or "null", for messages.
    [[nodiscard]] std::string_view kindDescription() const noexcept;

private:
    std::variant<Members, Elements, std::string, Number, bool, std::nullptr_t> storage_;
};

/// What an exact reading of a number's text into a signed 64-bit integer gives.
enum class IntegerReading : std::uint8_t { integer, fraction, outOfRange };

/// Reads JSON number text (already valid syntax) exactly, without rounding: 42, 42.0, 4.2e1
/// and -0 are integers; 4.5 is a fraction; anything beyond the signed 64-bit range is out of
/// range. `value` is set only for `integer`.
IntegerReading readInteger(std::string_view numberText, std::int64_t& value) noexcept;

/// The nearest 64-bit float to JSON number text; absent when its magnitude is beyond the
/// float range (a JSONValue could not hold it either).
std::optional<double> readFloat(std::string_view numberText) noexcept;

/// A record that could not be read: `path()` names the failing field by its key, inside the
/// fields and list positions that lead to it ("events[0].task.status"; empty when the value
/// itself is wrong), `reason()` says what is wrong with it. `what()` holds both.
class RecordReadError : public JSONReadError {
public:
    RecordReadError(std::string path, std::string reason);

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

    /// The same failure seen from the record that holds it under `key`.
    [[nodiscard]] RecordReadError inField(std::string_view key) const;
    /// The same failure seen from the list that holds it at `index`.
    [[nodiscard]] RecordReadError atIndex(std::size_t index) const;

    /// "expected a string, found a number", at the value itself.
    [[nodiscard]] static RecordReadError typeMismatch(std::string_view expected, const Node& found);

private:
    std::string path_;
    std::string reason_;
};

/// How one type is read and written. Each specialisation has
///     static void read(Node&& node, T& out);       // throws JSONReadError (RecordReadError)
///     static void write(const T& value, std::string& out);   // appends JSON text
///     static JSONValue value(const T& value);      // the JSONValue that text reads back as
/// `read` writes into a value that already holds its default, so a coding may keep it.
template <class T>
struct Coding;

template <>
struct Coding<std::string> {
    static void read(Node&& node, std::string& out);
    static void write(const std::string& value, std::string& out) { appendString(out, value); }
    /// Throws JSONReadError for text that is not UTF-8, as reading the written text back would.
    static JSONValue value(const std::string& value);
};

template <>
struct Coding<bool> {
    static void read(Node&& node, bool& out);
    static void write(bool value, std::string& out) { out.append(value ? "true" : "false"); }
    static JSONValue value(bool value) { return JSONValue(value); }
};

/// A JSON number with an integral value in the signed 64-bit range, read exactly; a
/// fraction, a value out of range and a numeric string all fail.
template <>
struct Coding<std::int64_t> {
    static void read(Node&& node, std::int64_t& out);
    static void write(std::int64_t value, std::string& out) { appendInteger(out, value); }
    static JSONValue value(std::int64_t value) { return JSONValue(value); }
};

/// Any JSON number, rounded to the nearest float; one beyond the float range fails.
template <>
struct Coding<double> {
    static void read(Node&& node, double& out);
    static void write(double value, std::string& out) { appendNumber(out, value); }
    /// Throws JSONWriteError for a non-finite value, as writing it would.
    static JSONValue value(double value);
};

/// A list: a JSON array whose every element reads; the first failing element fails it.
template <class E>
struct Coding<std::vector<E>> {
    static void read(Node&& node, std::vector<E>& out) {
        Node::Elements* elements = node.array();
        if (!elements) throw RecordReadError::typeMismatch("an array", node);
        out.clear();
        out.reserve(elements->size());
        for (std::size_t i = 0; i < elements->size(); ++i) {
            E element{};
            try {
                Coding<E>::read(std::move((*elements)[i]), element);
            } catch (const RecordReadError& error) {
                throw error.atIndex(i);
            } catch (const JSONReadError& error) {
                throw RecordReadError(std::string(), error.what()).atIndex(i);
            }
            out.push_back(std::move(element));
        }
    }
    static void write(const std::vector<E>& value, std::string& out) {
        out.push_back('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i != 0) out.push_back(',');
            Coding<E>::write(value[i], out);
        }
        out.push_back(']');
    }
    static JSONValue value(const std::vector<E>& value) {
        JSONArray elements;
        elements.reserve(value.size());
        for (const E& element : value) elements.push_back(Coding<E>::value(element));
        return JSONValue(std::move(elements));
    }
};

/// How a field treats a member that is missing, JSON null or unreadable.
enum class Presence : std::uint8_t {
    /// Missing, null or unreadable fails the record.
    required,
    /// An std::optional member: missing or null leaves it absent, unreadable fails the record;
    /// an absent member is not written.
    optional,
    /// Missing or null keeps the member's default; unreadable fails the record.
    defaulted,
    /// Missing, null or unreadable keeps the member's default; never fails.
    lenient,
};

/// One entry of a record's field list: the JSON key, the member, how presence is treated, and
/// the coding of the member's value type (for an optional, of the type inside).
template <class Record, class Member, Presence P, class C>
struct Field {
    using RecordType = Record;
    using MemberType = Member;
    using CodingType = C;
    static constexpr Presence presence = P;

    std::string_view key;
    Member Record::*member;
};

namespace detail {
template <class C, class V>
using CodingFor = std::conditional_t<std::is_void_v<C>, Coding<V>, C>;

template <class T>
struct OptionalValue;
template <class V>
struct OptionalValue<std::optional<V>> {
    using type = V;
};
}  // namespace detail

/// A field that must be present and readable. `C` overrides the coding of the member's type.
template <class C = void, class R, class M>
constexpr auto requiredField(std::string_view key, M R::*member) {
    return Field<R, M, Presence::required, detail::CodingFor<C, M>>{key, member};
}

/// A field held in an std::optional member.
template <class C = void, class R, class M>
constexpr auto optionalField(std::string_view key, M R::*member) {
    using V = typename detail::OptionalValue<M>::type;
    return Field<R, M, Presence::optional, detail::CodingFor<C, V>>{key, member};
}

/// A field that keeps the member's default when missing or null.
template <class C = void, class R, class M>
constexpr auto defaultedField(std::string_view key, M R::*member) {
    return Field<R, M, Presence::defaulted, detail::CodingFor<C, M>>{key, member};
}

/// A field that keeps the member's default whenever it cannot be read.
template <class C = void, class R, class M>
constexpr auto lenientField(std::string_view key, M R::*member) {
    return Field<R, M, Presence::lenient, detail::CodingFor<C, M>>{key, member};
}

/// A type that reads and writes itself through its field list.
template <class T>
concept FieldListRecord = requires { T::jsonFields(); };

namespace detail {

template <class C, class V>
void readValue(Node&& node, V& out, std::string_view key) {
    try {
        C::read(std::move(node), out);
    } catch (const RecordReadError& error) {
        throw error.inField(key);
    } catch (const JSONReadError& error) {
        throw RecordReadError(std::string(key), error.what());
    }
}

template <class T, class F>
void readField(Node& object, T& record, const F& field) {
    using C = typename F::CodingType;
    Node* node = object.member(field.key);
    const bool absent = node == nullptr || node->isNull();
    auto& member = record.*field.member;
    if constexpr (F::presence == Presence::required) {
        if (absent) throw RecordReadError(std::string(field.key), node ? "null" : "missing");
        readValue<C>(std::move(*node), member, field.key);
    } else if constexpr (F::presence == Presence::optional) {
        member.reset();
        if (absent) return;
        readValue<C>(std::move(*node), member.emplace(), field.key);
    } else if constexpr (F::presence == Presence::defaulted) {
        if (absent) return;
        readValue<C>(std::move(*node), member, field.key);
    } else {
        if (absent) return;
        // Read into a copy so that a failure halfway leaves the default whole.
        typename F::MemberType value = member;
        try {
            C::read(std::move(*node), value);
        } catch (const JSONReadError&) {
            return;
        }
        member = std::move(value);
    }
}

template <class T, class F>
void writeField(const T& record, const F& field, std::string& out, bool& first) {
    const auto& member = record.*field.member;
    if constexpr (F::presence == Presence::optional) {
        if (!member) return;
    }
    if (!first) out.push_back(',');
    first = false;
    appendString(out, field.key);
    out.push_back(':');
    if constexpr (F::presence == Presence::optional) {
        F::CodingType::write(*member, out);
    } else {
        F::CodingType::write(member, out);
    }
}

template <class T, class F>
void addField(const T& record, const F& field, JSONObject& object) {
    const auto& member = record.*field.member;
    if constexpr (F::presence == Presence::optional) {
        if (member) object.emplace(field.key, F::CodingType::value(*member));
    } else {
        object.emplace(field.key, F::CodingType::value(member));
    }
}

}  // namespace detail

/// Reads `record`'s fields from an object, in field-list order, over the values they hold.
template <FieldListRecord T>
void readFields(Node&& node, T& record) {
    if (!node.object()) throw RecordReadError::typeMismatch("an object", node);
    std::apply([&](const auto&... field) { (detail::readField(node, record, field), ...); }, T::jsonFields());
}

/// Appends `record` as one JSON object with a member per field.
template <FieldListRecord T>
void writeFields(const T& record, std::string& out) {
    out.push_back('{');
    bool first = true;
    std::apply([&](const auto&... field) { (detail::writeField(record, field, out, first), ...); }, T::jsonFields());
    out.push_back('}');
}

/// `record` as the JSONValue object that `writeFields` writes.
template <FieldListRecord T>
JSONValue fieldsValue(const T& record) {
    JSONObject object;
    std::apply([&](const auto&... field) { (detail::addField(record, field, object), ...); }, T::jsonFields());
    return JSONValue(std::move(object));
}

/// Every record with a field list, unless it specialises Coding itself.
template <FieldListRecord T>
struct Coding<T> {
    static void read(Node&& node, T& out) { readFields(std::move(node), out); }
    static void write(const T& value, std::string& out) { writeFields(value, out); }
    static JSONValue value(const T& value) { return fieldsValue(value); }
};

// Entry points, for a record, a list of records or any other coded type.

/// Reads a `T` from a node, moving its text out. Throws JSONReadError (RecordReadError).
template <class T>
[[nodiscard]] T read(Node&& node) {
    T value{};
    Coding<T>::read(std::move(node), value);
    return value;
}

/// Reads a `T` from JSON text. Throws JSONReadError: the text's own error when it is not
/// JSON, a RecordReadError when it does not fit `T`.
template <class T>
[[nodiscard]] T decode(std::string_view text) {
    return read<T>(Node::parse(text));
}

/// Reads a `T` from a JSONValue, exactly as from that value's JSON text (so a non-finite
/// number fails with JSONWriteError).
template <class T, std::same_as<JSONValue> V>  // exactly a JSONValue: text never converts to one here
[[nodiscard]] T decode(const V& value) {
    return read<T>(Node(value));
}

/// Appends `value`'s JSON text to `out`. On JSONWriteError `out` is left as it was.
template <class T>
void encode(const T& value, std::string& out) {
    const std::size_t mark = out.size();
    try {
        Coding<T>::write(value, out);
    } catch (...) {
        out.resize(mark);
        throw;
    }
}

/// `value`'s JSON text. Throws JSONWriteError.
template <class T>
[[nodiscard]] std::string encode(const T& value) {
    std::string out;
    Coding<T>::write(value, out);
    return out;
}

/// The record-to-value conversion: the JSONValue that `value`'s JSON text reads back as
/// (absent optional fields are missing members, integers numbers, nested records objects,
/// lists arrays), built directly. Throws what writing or reading back would: JSONWriteError
/// for a non-finite number, JSONReadError for text that is not UTF-8.
template <class T>
[[nodiscard]] JSONValue json(const T& value) {
    return Coding<T>::value(value);
}

}  // namespace kelo::json
