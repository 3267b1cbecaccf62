// RuntimeJSON: reading through Boost.JSON's strict parser, writing by the system's rules.
#include "kelo/runtime/RuntimeJSON.hpp"

#include "kelo/json/RecordCoding.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>

namespace kelo {
namespace {

using boost::json::string_view;
using error_code = boost::system::error_code;

/// Builds the value with an explicit stack, so nesting costs no native recursion.
class Builder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) {
        stack_.emplace_back(RuntimeJSON::Object{});
        return true;
    }
    bool on_object_end(std::size_t, error_code&) { return finishContainer(); }
    bool on_array_begin(error_code&) {
        stack_.emplace_back(RuntimeJSON::Array{});
        return true;
    }
    bool on_array_end(std::size_t, error_code&) { return finishContainer(); }
    bool on_key_part(string_view part, std::size_t, error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_key(string_view part, std::size_t, error_code&) {
        text_.append(part.data(), part.size());
        keys_.push_back(std::move(text_));
        text_.clear();
        return true;
    }
    bool on_string_part(string_view part, std::size_t, error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(string_view part, std::size_t, error_code&) {
        text_.append(part.data(), part.size());
        RuntimeJSON value(std::move(text_));
        text_.clear();
        return add(std::move(value));
    }
    bool on_number_part(string_view part, error_code&) {
        number_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t value, string_view part, error_code&) {
        // "-0" is the float minus zero, which the integer path would lose.
        const bool minusZero = value == 0 && (number_.empty() ? part.starts_with('-') : number_.front() == '-');
        number_.clear();
        return add(RuntimeJSON(minusZero ? -0.0 : static_cast<double>(value)));
    }
    bool on_uint64(std::uint64_t value, string_view, error_code&) {
        number_.clear();
        return add(RuntimeJSON(static_cast<double>(value)));
    }
    bool on_double(double, string_view part, error_code& ec) {
        // Boost 1.81's own conversion is not always correctly rounded; from_chars is.
        number_.append(part.data(), part.size());
        // A magnitude below the float range reads as zero; one beyond it could never be
        // written back, so the read fails.
        const std::optional<double> value = json::readFloat(number_);
        number_.clear();
        if (!value) {
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        return add(RuntimeJSON(*value));
    }
    bool on_bool(bool value, error_code&) { return add(RuntimeJSON(value)); }
    bool on_null(error_code&) { return add(RuntimeJSON(nullptr)); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

    RuntimeJSON takeResult() { return std::move(result_); }

private:
    bool add(RuntimeJSON value) {
        if (stack_.empty()) {
            result_ = std::move(value);
        } else if (RuntimeJSON::Array* elements = stack_.back().array()) {
            elements->push_back(std::move(value));
        } else {
            // A later duplicate of a name replaces the earlier one.
            (*stack_.back().object())[std::move(keys_.back())] = std::move(value);
            keys_.pop_back();
        }
        return true;
    }
    bool finishContainer() {
        RuntimeJSON done = std::move(stack_.back());
        stack_.pop_back();
        return add(std::move(done));
    }

    std::vector<RuntimeJSON> stack_;
    std::vector<std::string> keys_;
    std::string text_;
    std::string number_;
    RuntimeJSON result_;
};

bool isJSONWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void write(const RuntimeJSON& value, std::string& out) {
    switch (value.kind()) {
        case RuntimeJSON::Kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : *value.object()) {
                if (!first) out.push_back(',');
                first = false;
                json::appendString(out, name);
                out.push_back(':');
                write(member, out);
            }
            out.push_back('}');
            break;
        }
        case RuntimeJSON::Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : *value.array()) {
                if (!first) out.push_back(',');
                first = false;
                write(element, out);
            }
            out.push_back(']');
            break;
        }
        case RuntimeJSON::Kind::string: json::appendString(out, *value.string()); break;
        case RuntimeJSON::Kind::number: json::appendNumber(out, *value.number()); break;
        case RuntimeJSON::Kind::boolean: out.append(*value.boolean() ? "true" : "false"); break;
        case RuntimeJSON::Kind::null: out.append("null"); break;
    }
}

}  // namespace

std::optional<double> RuntimeJSON::number() const noexcept {
    if (const double* value = std::get_if<double>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<bool> RuntimeJSON::boolean() const noexcept {
    if (const bool* value = std::get_if<bool>(&storage_)) return *value;
    return std::nullopt;
}

const RuntimeJSON& RuntimeJSON::operator[](std::string_view key) const noexcept {
    static const RuntimeJSON null;
    if (const Object* members = object()) {
        if (auto it = members->find(key); it != members->end()) return it->second;
    }
    return null;
}

std::optional<std::string> RuntimeJSON::identifier() const {
    if (const std::string* text = string()) return *text;
    const std::optional<double> value = number();
    // 2^63 is exact as a double; the range is half-open so the cast below cannot overflow.
    constexpr double twoTo63 = 9223372036854775808.0;
    if (!value || !std::isfinite(*value) || *value < -twoTo63 || *value >= twoTo63 || std::trunc(*value) != *value) {
        return std::nullopt;
    }
    std::string out;
    json::appendInteger(out, static_cast<std::int64_t>(*value));  // -0.0 becomes 0
    return out;
}

std::string RuntimeJSON::encodedString() const {
    try {
        return encoded();
    } catch (const JSONWriteError&) {
        return {};
    }
}

std::string RuntimeJSON::encoded() const {
    std::string out;
    write(*this, out);
    return out;
}

void RuntimeJSON::encode(std::string& out) const {
    const std::size_t mark = out.size();
    try {
        write(*this, out);
    } catch (...) {
        out.resize(mark);
        throw;
    }
}

RuntimeJSON RuntimeJSON::parse(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = 512;  // deep enough for any real message, shallow enough for the stack
    boost::json::basic_parser<Builder> parser(options);
    error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) throw JSONReadError(ec.message());
    for (std::size_t i = used; i < text.size(); ++i) {
        if (!isJSONWhiteSpace(text[i])) throw JSONReadError("extra data after the JSON value");
    }
    return parser.handler().takeResult();
}

bool operator==(const RuntimeJSON& a, const RuntimeJSON& b) noexcept {
    // The variant's own == compares doubles numerically and containers member by member.
    return a.storage_ == b.storage_;
}

}  // namespace kelo
