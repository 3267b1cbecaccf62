// JSONValue: accessors, equality and the system's JSON text writer.
#include "kelo/json/JSONValue.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace kelo {

std::optional<double> JSONValue::number() const noexcept {
    if (const double* value = std::get_if<double>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<bool> JSONValue::boolean() const noexcept {
    if (const bool* value = std::get_if<bool>(&storage_)) return *value;
    return std::nullopt;
}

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

void appendString(std::string& out, std::string_view text, const JSONWriteOptions& options) {
    out.push_back('"');
    std::size_t plainStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const char* escape = nullptr;
        switch (c) {
            case '"': escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            case '/':
                if (options.escapeSolidus) escape = "\\/";
                break;
            case '\b': escape = "\\b"; break;
            case '\f': escape = "\\f"; break;
            case '\n': escape = "\\n"; break;
            case '\r': escape = "\\r"; break;
            case '\t': escape = "\\t"; break;
            default: break;
        }
        if (!escape && c >= 0x20) continue;
        out.append(text.data() + plainStart, i - plainStart);
        plainStart = i + 1;
        if (escape) {
            out.append(escape);
        } else {
            const char unicode[] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
            out.append(unicode, sizeof unicode);
        }
    }
    out.append(text.data() + plainStart, text.size() - plainStart);
    out.push_back('"');
}

void appendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) throw JSONWriteError("Unable to write a non-finite number as JSON.");
    std::array<char, 64> buffer{};
    const double magnitude = std::fabs(value);
    const bool integral = std::trunc(value) == value;
    std::to_chars_result result{};
    if ((integral && magnitude < twoTo53) || (magnitude >= 1e-4 && magnitude < twoTo53)) {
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

void write(const JSONValue& value, std::string& out, const JSONWriteOptions& options) {
    switch (value.kind()) {
        case JSONValue::Kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : *value.object()) {
                if (!first) out.push_back(',');
                first = false;
                json::appendString(out, name, options);
                out.push_back(':');
                write(member, out, options);
            }
            out.push_back('}');
            break;
        }
        case JSONValue::Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : *value.array()) {
                if (!first) out.push_back(',');
                first = false;
                write(element, out, options);
            }
            out.push_back(']');
            break;
        }
        case JSONValue::Kind::string: json::appendString(out, *value.string(), options); break;
        case JSONValue::Kind::number: json::appendNumber(out, *value.number()); break;
        case JSONValue::Kind::boolean: out.append(*value.boolean() ? "true" : "false"); break;
        case JSONValue::Kind::null: out.append("null"); break;
    }
}

}  // namespace

void JSONValue::encode(std::string& out, const JSONWriteOptions& options) const {
    const std::size_t mark = out.size();
    try {
        write(*this, out, options);
    } catch (...) {
        out.resize(mark);
        throw;
    }
}

std::string JSONValue::encoded(const JSONWriteOptions& options) const {
    std::string out;
    write(*this, out, options);
    return out;
}

}  // namespace kelo
