// RuntimeJSON: reading through Boost.JSON's strict parser, writing by the system's rules.
#include "kelo/runtime/RuntimeJSON.hpp"

#include "kelo/json/ParserHandler.hpp"
#include "kelo/json/ValueWriter.hpp"

#include <cmath>

namespace kelo {
namespace {

/// Builds the value with an explicit stack, so nesting costs no native recursion.
class Builder : public json::ParserHandler<Builder> {
public:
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
    bool on_bool(bool value, error_code&) { return add(RuntimeJSON(value)); }
    bool on_null(error_code&) { return add(RuntimeJSON(nullptr)); }

    bool onKey(std::string&& name) {
        keys_.push_back(std::move(name));
        return true;
    }
    bool onString(std::string&& text) { return add(RuntimeJSON(std::move(text))); }
    bool onNumber(double value, error_code&) { return add(RuntimeJSON(value)); }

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
    RuntimeJSON result_;
};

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
    json::writeValue(*this, out);
    return out;
}

void RuntimeJSON::encode(std::string& out) const {
    const std::size_t mark = out.size();
    try {
        json::writeValue(*this, out);
    } catch (...) {
        out.resize(mark);
        throw;
    }
}

RuntimeJSON RuntimeJSON::parse(std::string_view text) { return json::parseDocument<Builder>(text); }

bool operator==(const RuntimeJSON& a, const RuntimeJSON& b) noexcept {
    // The variant's own == compares doubles numerically and containers member by member.
    return a.storage_ == b.storage_;
}

}  // namespace kelo
