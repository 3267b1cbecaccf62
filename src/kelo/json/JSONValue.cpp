// JSONValue: accessors, equality and the system's JSON text writer.
#include "kelo/json/JSONValue.hpp"

#include "kelo/json/ValueWriter.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

namespace kelo {

std::optional<double> JSONValue::number() const noexcept {
    if (const double* value = std::get_if<double>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<bool> JSONValue::boolean() const noexcept {
    if (const bool* value = std::get_if<bool>(&storage_)) return *value;
    return std::nullopt;
}

JSONObject JSONObject::fromUnsorted(Storage members) {
    // Stable, so that among equal names the later one ends last and is the one kept.
    const auto byName = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    if (members.size() <= 16) {
        // Most objects are small: an insertion sort needs no scratch buffer.
        for (std::size_t i = 1; i < members.size(); ++i) {
            if (!byName(members[i], members[i - 1])) continue;
            value_type moving = std::move(members[i]);
            std::size_t j = i;
            for (; j > 0 && byName(moving, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
            members[j] = std::move(moving);
        }
    } else if (!std::is_sorted(members.begin(), members.end(), byName)) {
        // By name, equal names in their order of arrival. (std::stable_sort would do, but its
        // scratch buffer goes through std::get_temporary_buffer, which clang flags as deprecated.)
        std::vector<std::size_t> order(members.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const int names = members[a].first.compare(members[b].first);
            return names != 0 ? names < 0 : a < b;
        });
        Storage sorted;
        sorted.reserve(members.size());
        for (const std::size_t i : order) sorted.push_back(std::move(members[i]));
        members = std::move(sorted);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (kept > 0 && members[kept - 1].first == members[i].first) {
            members[kept - 1].second = std::move(members[i].second);
        } else {
            if (kept != i) members[kept] = std::move(members[i]);
            ++kept;
        }
    }
    members.resize(kept);
    JSONObject object;
    object.members_ = std::move(members);
    return object;
}

JSONValue& JSONObject::at(std::string_view name) {
    auto it = find(name);
    if (it == end()) throw std::out_of_range("no JSON member named " + std::string(name));
    return it->second;
}

const JSONValue& JSONObject::at(std::string_view name) const { return const_cast<JSONObject*>(this)->at(name); }

JSONValue& JSONObject::operator[](std::string_view name) { return emplace(std::string(name)).first->second; }

std::pair<JSONObject::iterator, bool> JSONObject::insert_or_assign(std::string name, JSONValue value) {
    auto [it, inserted] = emplace(std::move(name));
    it->second = std::move(value);
    return {it, inserted};
}

std::size_t JSONObject::erase(std::string_view name) {
    auto it = find(name);
    if (it == end()) return 0;
    members_.erase(it);
    return 1;
}

bool operator==(const JSONObject& a, const JSONObject& b) noexcept { return a.members_ == b.members_; }

const JSONValue* JSONValue::member(std::string_view name) const noexcept {
    const JSONObject* members = object();
    if (!members) return nullptr;
    auto it = members->find(name);
    return it == members->end() ? nullptr : &it->second;
}

bool operator==(const JSONValue& a, const JSONValue& b) noexcept {
    // variant's equality compares the index first, then the payloads with their own ==,
    // which for double is IEEE equality and for containers recurses here.
    return a.storage_ == b.storage_;
}

namespace json {
namespace {

constexpr double twoTo53 = 9007199254740992.0;
constexpr char hexDigits[] = "0123456789abcdef";

}  // namespace

/// Bytes that a JSON string cannot hold as they are: 1 for the control characters, the
/// quotation mark and the reverse solidus, 2 for the solidus (escaped only on request).
constexpr auto escapeClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 1;
    table['"'] = 1;
    table['\\'] = 1;
    table['/'] = 2;
    return table;
}();

namespace {

constexpr std::uint64_t everyByte(std::uint8_t value) { return 0x0101010101010101ULL * value; }

/// Whether any of the eight bytes in `word` needs escaping: below 0x20, a quotation mark, a
/// reverse solidus, or (when `solidus`) a solidus. Exact, so a clean word is skipped whole.
bool needsEscape(std::uint64_t word, bool solidus) noexcept {
    constexpr std::uint64_t high = everyByte(0x80);
    const auto zeroByte = [](std::uint64_t x) { return (x - everyByte(1)) & ~x & high; };
    std::uint64_t found = (word - everyByte(0x20)) & ~word & high;  // bytes below 0x20
    found |= zeroByte(word ^ everyByte('"')) | zeroByte(word ^ everyByte('\\'));
    if (solidus) found |= zeroByte(word ^ everyByte('/'));
    return found != 0;
}

}  // namespace

void appendString(std::string& out, std::string_view text, const JSONWriteOptions& options) {
    const std::uint8_t stop = options.escapeSolidus ? 2 : 1;  // classes at or below this are escaped
    out.push_back('"');
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t plainStart = 0;
    const auto byte = [&](std::size_t i) {
        const auto c = static_cast<unsigned char>(data[i]);
        const std::uint8_t kind = escapeClass[c];
        if (kind == 0 || kind > stop) return;
        out.append(data + plainStart, i - plainStart);
        plainStart = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '/': out.append("\\/"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: {
                const char unicode[] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
                out.append(unicode, sizeof unicode);
            }
        }
    };
    std::size_t i = 0;
    // Most text needs no escape at all: it is passed over eight bytes at a time, and only a
    // word that holds an escape is looked at byte by byte.
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        if (!needsEscape(word, options.escapeSolidus)) continue;
        for (std::size_t j = i; j < i + 8; ++j) byte(j);
    }
    for (; i < size; ++i) byte(i);
    out.append(data + plainStart, size - plainStart);
    out.push_back('"');
}

std::size_t stringLiteralSize(std::string_view text, const JSONWriteOptions& options) noexcept {
    const std::uint8_t stop = options.escapeSolidus ? 2 : 1;
    std::size_t size = text.size() + 2;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        const std::uint8_t kind = escapeClass[c];
        if (kind == 0 || kind > stop) continue;
        // Two-character escapes, or \u00XX for the other control characters.
        const bool shortEscape = c == '"' || c == '\\' || c == '/' || c == '\b' || c == '\f' || c == '\n' ||
                                 c == '\r' || c == '\t';
        size += shortEscape ? 1 : 5;
    }
    return size;
}

void appendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) throw JSONWriteError("Unable to write a non-finite number as JSON.");
    std::array<char, 64> buffer{};
    const double magnitude = std::fabs(value);
    const bool integral = std::trunc(value) == value;
    std::to_chars_result result{};
    if (integral && magnitude < twoTo53 && !(value == 0 && std::signbit(value))) {
        // The common case, and much cheaper than the float conversion.
        result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), static_cast<std::int64_t>(value));
    } else if ((integral && magnitude < twoTo53) || (magnitude >= 1e-4 && magnitude < twoTo53)) {
        // Shortest round-trip digits in plain notation: 3, -12, 0.1, 1000000000000000, -0.
        result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    } else {
        // Tiny and huge magnitudes: shortest form, exponent allowed (1e-07, 1e+300).
        result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    }
    out.append(buffer.data(), result.ptr);
}

void appendInteger(std::string& out, std::int64_t value) {
    std::array<char, 24> buffer{};
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

}  // namespace json

namespace {

}  // namespace

void JSONValue::encode(std::string& out, const JSONWriteOptions& options) const {
    const std::size_t mark = out.size();
    try {
        json::writeValue(*this, out, options);
    } catch (...) {
        out.resize(mark);
        throw;
    }
}

std::size_t JSONValue::encodedSize(const JSONWriteOptions& options) const {
    switch (kind()) {
        case Kind::object: {
            const JSONObject& members = *object();
            // Braces, and a colon per member with a comma between members.
            std::size_t size = 2 + members.size() + (members.empty() ? 0 : members.size() - 1);
            for (const auto& [name, member] : members) {
                size += json::stringLiteralSize(name, options) + member.encodedSize(options);
            }
            return size;
        }
        case Kind::array: {
            const JSONArray& elements = *array();
            std::size_t size = 2 + (elements.empty() ? 0 : elements.size() - 1);
            for (const JSONValue& element : elements) size += element.encodedSize(options);
            return size;
        }
        case Kind::string: return json::stringLiteralSize(*string(), options);
        case Kind::number: {
            std::string digits;  // short enough to stay in the string's own buffer
            json::appendNumber(digits, *number());
            return digits.size();
        }
        case Kind::boolean: return *boolean() ? 4 : 5;
        case Kind::null: return 4;
    }
    return 0;
}

std::string JSONValue::encoded(const JSONWriteOptions& options) const {
    std::string out;
    json::writeValue(*this, out, options);
    return out;
}

}  // namespace kelo
