// Record coding: the node reader, exact number conversions and the codings of plain values.
#include "kelo/json/RecordCoding.hpp"

#include "kelo/platform/UTF8.hpp"

#include "kelo/json/ParserHandler.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace kelo::json {
namespace {

using error_code = boost::system::error_code;

/// Builds a Node with an explicit stack, so nesting costs no native recursion. Numbers
/// keep their text; the parser's own conversions are not used.
class NodeBuilder : public ParserHandler<NodeBuilder> {
public:
    // An object starts as an empty Members entry on top of the stack and stays there while its
    // members arrive; on_object_end moves it into its parent.
    bool on_object_begin(error_code&) {
        stack_.emplace_back(Node::Members{});
        return true;
    }
    // The member count from the parser is ignored, since the container already holds its members.
    bool on_object_end(std::size_t, error_code&) { return finishContainer(); }
    bool on_array_begin(error_code&) {
        stack_.emplace_back(Node::Elements{});
        return true;
    }
    bool on_array_end(std::size_t, error_code&) { return finishContainer(); }
    bool on_bool(bool value, error_code&) { return add(Node(value)); }
    bool on_null(error_code&) { return add(Node(nullptr)); }

    // Keys form a stack because a key waits while its value's container is built: in
    // {"a":{"b":1}}, "a" is pushed, then "b"; the 1 uses up "b", and the finished inner object
    // uses up "a".
    bool onKey(std::string&& name) {
        keys_.push_back(std::move(name));
        return true;
    }
    bool onString(std::string&& text) { return add(Node(std::move(text))); }

    // These hide the base's converting callbacks.
    bool on_int64(std::int64_t, string_view part, error_code&) { return add(Node(Node::Number{takeNumberText(part)})); }
    // The converted value is discarded and only the number text is stored, so an integer beyond
    // double precision keeps every digit.
    bool on_uint64(std::uint64_t, string_view part, error_code&) { return add(Node(Node::Number{takeNumberText(part)})); }
    bool on_double(double, string_view part, error_code&) { return add(Node(Node::Number{takeNumberText(part)})); }

    // Moves the finished document out; only meaningful once parsing has completed and the stack is
    // empty.
    Node takeResult() { return std::move(result_); }

private:
    // A completed value goes to one of three places: it becomes the result when no container is
    // open, is appended when the innermost container is an array, or otherwise becomes an object
    // member under the most recent key.
    bool add(Node value) {
        if (stack_.empty()) {
            result_ = std::move(value);
        } else if (Node::Elements* elements = stack_.back().array()) {
            elements->push_back(std::move(value));
        } else {
            // An object on top means the parser reported this value's key first, so keys_ is not
            // empty here.
            stack_.back().object()->emplace_back(std::move(keys_.back()), std::move(value));
            keys_.pop_back();
        }
        return true;
    }

    // The container is moved out before pop_back, which would otherwise destroy it, and is then
    // added to its parent like any other value.
    bool finishContainer() {
        Node done = std::move(stack_.back());
        stack_.pop_back();
        return add(std::move(done));
    }

    // Containers still being built, with the innermost last.
    std::vector<Node> stack_;
    std::vector<std::string> keys_;
    // Stays null until a top-level value is added.
    Node result_;
};


/// JSON number text taken apart: sign, the digits before and after the point, the exponent
/// (saturated far beyond any range that matters).
struct NumberParts {
    bool negative = false;
    std::string_view integerDigits;
    std::string_view fractionDigits;
    std::int64_t exponent = 0;

    // Assumes the text is already valid JSON number syntax and does not check it; any part that is
    // missing is left empty or zero.
    explicit NumberParts(std::string_view text) {
        std::size_t i = 0;
        if (i < text.size() && text[i] == '-') {
            negative = true;
            ++i;
        }
        const std::size_t integerStart = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        integerDigits = text.substr(integerStart, i - integerStart);
        if (i < text.size() && text[i] == '.') {
            const std::size_t fractionStart = ++i;
            while (i < text.size() && isDigit(text[i])) ++i;
            fractionDigits = text.substr(fractionStart, i - fractionStart);
        }
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            ++i;
            bool negativeExponent = false;
            if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
            // Once the exponent reaches 2^40, further digits are ignored, so a very long exponent
            // cannot overflow; the last multiplication stays near 10 x 2^40, far below the int64
            // limit.
            constexpr std::int64_t cap = std::int64_t(1) << 40;
            for (; i < text.size() && isDigit(text[i]); ++i) {
                if (exponent < cap) exponent = exponent * 10 + (text[i] - '0');
            }
            if (negativeExponent) exponent = -exponent;
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
};

/// Counts the zeros at the start of `digits`.
std::size_t leadingZeros(std::string_view digits) {
    // Returns the whole size when every character is a zero or the text is empty: "000" gives 3,
    // "" gives 0.
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? digits.size() : first;
}

/// Counts the zeros at the end of `digits`.
std::size_t trailingZeros(std::string_view digits) {
    const std::size_t last = digits.find_last_not_of('0');
    // For "1200", the last non-zero character is at index 1, giving 4 - 1 - 1 = 2.
    return last == std::string_view::npos ? digits.size() : digits.size() - 1 - last;
}

}  // namespace

Node::Node(const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::object: {
            Members members;
            members.reserve(value.object()->size());
            // Each member is converted through this constructor recursively, so nesting depth here
            // uses native recursion, unlike parsing.
            for (const auto& [name, member] : *value.object()) members.emplace_back(name, Node(member));
            storage_ = std::move(members);
            break;
        }
        case JSONValue::Kind::array: {
            Elements elements;
            elements.reserve(value.array()->size());
            for (const JSONValue& element : *value.array()) elements.emplace_back(element);
            storage_ = std::move(elements);
            break;
        }
        case JSONValue::Kind::string: storage_ = *value.string(); break;
        case JSONValue::Kind::number: {
            // An integral float is written with all its digits (fixed notation gives the exact
            // integer), any other in the shortest form that reads back as the same float;
            // either way the text has exactly the float's value, integrality included.
            // A non-finite number has no text: writing it fails, as it would for the value.
            const double number = *value.number();
            if (!std::isfinite(number)) throw JSONWriteError("Unable to write a non-finite number as JSON.");
            // 400 characters holds the fixed form of the largest finite double, which has 309
            // integer digits, plus a sign.
            std::array<char, 400> buffer{};
            // For example, 1e20 becomes "100000000000000000000" rather than "1e+20", 0.5 becomes
            // "0.5", and -0.0 takes the fixed branch as "-0".
            const auto format = std::trunc(number) == number ? std::chars_format::fixed : std::chars_format::general;
            const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number, format);
            storage_ = Number{std::string(buffer.data(), result.ptr)};
            break;
        }
        case JSONValue::Kind::boolean: storage_ = *value.boolean(); break;
        case JSONValue::Kind::null: storage_ = nullptr; break;
    }
}

Node Node::parse(std::string_view text) { return parseDocument<NodeBuilder>(text); }

std::optional<bool> Node::boolean() const noexcept {
    if (const bool* value = std::get_if<bool>(&storage_)) return *value;
    return std::nullopt;
}

// The search runs backwards so that the last of several duplicate names wins; it is linear in the
// member count.
Node* Node::member(std::string_view key) noexcept {
    Members* members = object();
    if (!members) return nullptr;
    for (auto it = members->rbegin(); it != members->rend(); ++it) {
        if (it->first == key) return &it->second;
    }
    return nullptr;
}

std::string_view Node::kindDescription() const noexcept {
    switch (kind()) {
        case Kind::object: return "an object";
        case Kind::array: return "an array";
        case Kind::string: return "a string";
        case Kind::number: return "a number";
        case Kind::boolean: return "a bool";
        case Kind::null: break;
    }
    return "null";
}

IntegerReading readInteger(std::string_view numberText, std::int64_t& value) noexcept {
    const NumberParts parts(numberText);
    // The value is digits x 10^exponent, digits being the integer and fraction digits in a
    // row; drop the zeros at both ends of that row.
    const std::string_view integer = parts.integerDigits;
    const std::string_view fraction = parts.fractionDigits;
    std::size_t lead = leadingZeros(integer);
    std::size_t leadInFraction = 0;
    if (lead == integer.size()) leadInFraction = leadingZeros(fraction);
    // Example "0.0120e3": integer "0" is all zeros, so lead is 1 and leadInFraction is 1 (the
    // first zero of "0120"), leaving 3 significant digits, "120".
    const std::size_t significantLength = integer.size() + fraction.size() - lead - leadInFraction;
    if (significantLength == 0) {
        value = 0;  // every zero, -0 included
        return IntegerReading::integer;
    }
    std::size_t trail = trailingZeros(fraction);
    // Only when the fraction is all zeros do trailing zeros continue into the integer digits:
    // "1200.00" gives 2 + 2 = 4.
    if (trail == fraction.size()) trail += trailingZeros(integer);
    const std::size_t digitCount = significantLength - trail;
    // Continuing "0.0120e3": trail is 1, so digitCount is 2 ("12") and shift is 3 - 4 + 1 = 0,
    // which reads 12; "4.5" gives a shift of -1.
    const std::int64_t shift =
        parts.exponent - static_cast<std::int64_t>(fraction.size()) + static_cast<std::int64_t>(trail);
    // After trailing zeros are removed the last kept digit is non-zero, so a negative shift means
    // that digit lies after the point and the value is a true fraction.
    if (shift < 0) return IntegerReading::fraction;
    // 19 digits hold every value up to 2^63; more can only be out of range.
    if (static_cast<std::int64_t>(digitCount) + shift > 19) return IntegerReading::outOfRange;
    std::uint64_t magnitude = 0;
    // k indexes the integer digits followed by the fraction digits as one row, starting at the
    // first significant digit.
    const std::size_t start = lead + leadInFraction;
    for (std::size_t k = start; k < start + digitCount; ++k) {
        const char digit = k < integer.size() ? integer[k] : fraction[k - integer.size()];
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    for (std::int64_t k = 0; k < shift; ++k) magnitude *= 10;  // below 10^19 < 2^64 by the check above
    constexpr std::uint64_t maxMagnitude = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (parts.negative) {
        // A negative value may reach 2^63, which is INT64_MIN; it is assigned directly because
        // negating 2^63 as an int64 would overflow.
        if (magnitude > maxMagnitude + 1) return IntegerReading::outOfRange;
        value = magnitude == maxMagnitude + 1 ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude);
    } else {
        if (magnitude > maxMagnitude) return IntegerReading::outOfRange;
        value = static_cast<std::int64_t>(magnitude);
    }
    return IntegerReading::integer;
}

std::optional<double> readFloat(std::string_view numberText) noexcept {
    double value = 0;
    // The conversion succeeds only when the whole text is consumed.
    const auto [end, status] = std::from_chars(numberText.data(), numberText.data() + numberText.size(), value);
    if (status == std::errc() && end == numberText.data() + numberText.size()) return value;
    // On result_out_of_range, `value` is left untouched, so the magnitude is worked out from the
    // digits instead.
    if (status != std::errc::result_out_of_range) return std::nullopt;
    // Out of range either way: a tiny magnitude rounds to zero, a huge one has no float.
    const NumberParts parts(numberText);
    const std::size_t lead = leadingZeros(parts.integerDigits);
    // This is the power of ten of the first non-zero digit: "1e400" gives 400 + 1 - 1 = 400, which
    // overflows, and "0.001e-400" gives -400 - 2 - 1 = -403, which underflows to zero with its
    // sign kept.
    const std::int64_t firstDigitPower =
        lead < parts.integerDigits.size()
            ? parts.exponent + static_cast<std::int64_t>(parts.integerDigits.size() - lead) - 1
            : parts.exponent - static_cast<std::int64_t>(leadingZeros(parts.fractionDigits)) - 1;
    if (firstDigitPower >= 0) return std::nullopt;
    return parts.negative ? -0.0 : 0.0;
}

// what() quotes a non-empty path ahead of the reason, for example "\"task.status\": missing".
RecordReadError::RecordReadError(std::string path, std::string reason)
    : JSONReadError(path.empty() ? reason : "\"" + path + "\": " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

// Adds a dot before an inner field path but not before an index: "task" with "status" gives
// "task.status", and "events" with "[0].task" gives "events[0].task".
RecordReadError RecordReadError::inField(std::string_view key) const {
    std::string path(key);
    if (!path_.empty()) {
        if (path_.front() != '[') path.push_back('.');
        path += path_;
    }
    return RecordReadError(std::move(path), reason_);
}

// "[0]" with "task" gives "[0].task", and "[0]" with "[2]" gives "[0][2]".
RecordReadError RecordReadError::atIndex(std::size_t index) const {
    std::string path = "[" + std::to_string(index) + "]";
    if (!path_.empty()) {
        if (path_.front() != '[') path.push_back('.');
        path += path_;
    }
    return RecordReadError(std::move(path), reason_);
}

RecordReadError RecordReadError::typeMismatch(std::string_view expected, const Node& found) {
    std::string reason = "expected ";
    reason += expected;
    reason += ", found ";
    reason += found.kindDescription();
    // The path is empty so that each enclosing field or list adds its own part while the error
    // propagates.
    return RecordReadError(std::string(), std::move(reason));
}

void Coding<std::string>::read(Node&& node, std::string& out) {
    std::string* text = node.string();
    if (!text) throw RecordReadError::typeMismatch("a string", node);
    // Moves the text out, which leaves the node's string in a moved-from state.
    out = std::move(*text);
}

JSONValue Coding<std::string>::value(const std::string& value) {
    // This is a read error rather than a write error, matching what reading the written text back
    // would throw.
    if (!platform::isValidUTF8(value)) throw JSONReadError("a string is not valid UTF-8");
    return JSONValue(value);
}

void Coding<bool>::read(Node&& node, bool& out) {
    const std::optional<bool> value = node.boolean();
    if (!value) throw RecordReadError::typeMismatch("a bool", node);
    out = *value;
}

void Coding<std::int64_t>::read(Node&& node, std::int64_t& out) {
    const Node::Number* number = node.number();
    // A numeric string such as "42" is a string node, so it fails here as a type mismatch.
    if (!number) throw RecordReadError::typeMismatch("an integer", node);
    // readInteger sets `out` only for an integer result, so the default survives every throw
    // below.
    switch (readInteger(number->text, out)) {
        case IntegerReading::integer: return;
        case IntegerReading::fraction: throw RecordReadError(std::string(), "expected an integer, found " + number->text);
        case IntegerReading::outOfRange:
            throw RecordReadError(std::string(), "integer out of the 64-bit range: " + number->text);
    }
}

void Coding<double>::read(Node&& node, double& out) {
    const Node::Number* number = node.number();
    if (!number) throw RecordReadError::typeMismatch("a number", node);
    // A tiny magnitude reads as a signed zero rather than failing; only an overflow yields no
    // value.
    const std::optional<double> value = readFloat(number->text);
    if (!value) throw RecordReadError(std::string(), "number out of the float range: " + number->text);
    out = *value;
}

JSONValue Coding<double>::value(double value) {
    // Checked here because JSONValue(value) would accept a non-finite double that no JSON text can
    // express.
    if (!std::isfinite(value)) throw JSONWriteError("Unable to write a non-finite number as JSON.");
    return JSONValue(value);
}

}  // namespace kelo::json
