// JSON text reader: Boost.JSON's strict parser drives a JSONValue directly.
#include "kelo/json/JSONValue.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>

namespace kelo {
namespace {

using boost::json::string_view;
using error_code = boost::system::error_code;

/// Builds the value with an explicit stack, so nesting costs no native recursion.
class ValueBuilder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        stack_.emplace_back(JSONObject{});
        return true;
    }
    bool on_object_end(std::size_t, error_code&) { return finishContainer(); }
    bool on_array_begin(error_code&) {
        stack_.emplace_back(JSONArray{});
        return true;
    }
    bool on_array_end(std::size_t, error_code&) { return finishContainer(); }

    bool on_key_part(string_view part, std::size_t, error_code&) {
        pendingText_.append(part.data(), part.size());
        return true;
    }
    bool on_key(string_view part, std::size_t, error_code&) {
        pendingText_.append(part.data(), part.size());
        keys_.push_back(std::move(pendingText_));
        pendingText_.clear();
        return true;
    }
    bool on_string_part(string_view part, std::size_t, error_code&) {
        pendingText_.append(part.data(), part.size());
        return true;
    }
    bool on_string(string_view part, std::size_t, error_code&) {
        pendingText_.append(part.data(), part.size());
        JSONValue text(std::move(pendingText_));
        pendingText_.clear();
        return add(std::move(text));
    }

    bool on_number_part(string_view part, error_code&) {
        pendingNumber_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t value, string_view, error_code&) {
        pendingNumber_.clear();
        return add(JSONValue(static_cast<double>(value)));
    }
    bool on_uint64(std::uint64_t value, string_view, error_code&) {
        pendingNumber_.clear();
        return add(JSONValue(static_cast<double>(value)));
    }
    bool on_double(double, string_view part, error_code& ec) {
        // Boost 1.81's own conversion is not always correctly rounded; from_chars is.
        pendingNumber_.append(part.data(), part.size());
        double value = 0;
        auto [end, status] = std::from_chars(pendingNumber_.data(), pendingNumber_.data() + pendingNumber_.size(), value);
        const bool whole = end == pendingNumber_.data() + pendingNumber_.size();
        pendingNumber_.clear();
        if (status != std::errc() || !whole) {
            // Only a magnitude beyond the float range gets here; such a value could
            // never be written back, so the read fails.
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        return add(JSONValue(value));
    }
    bool on_bool(bool value, error_code&) { return add(JSONValue(value)); }
    bool on_null(error_code&) { return add(JSONValue(nullptr)); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

    JSONValue takeResult() { return std::move(result_); }

private:
    bool add(JSONValue value) {
        if (stack_.empty()) {
            result_ = std::move(value);
        } else if (JSONArray* elements = stack_.back().array()) {
            elements->push_back(std::move(value));
        } else {
            // Later duplicates of a name replace earlier ones.
            (*stack_.back().object())[std::move(keys_.back())] = std::move(value);
            keys_.pop_back();
        }
        return true;
    }

    bool finishContainer() {
        JSONValue done = std::move(stack_.back());
        stack_.pop_back();
        return add(std::move(done));
    }

    std::vector<JSONValue> stack_;
    std::vector<std::string> keys_;
    std::string pendingText_;
    std::string pendingNumber_;
    JSONValue result_;
};

bool isJSONWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

JSONValue JSONValue::parse(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = 512;  // deep enough for any real document, shallow enough for the stack
    boost::json::basic_parser<ValueBuilder> parser(options);
    error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) throw JSONReadError(ec.message());
    for (std::size_t i = used; i < text.size(); ++i) {
        if (!isJSONWhiteSpace(text[i])) throw JSONReadError("extra data after the JSON value");
    }
    return parser.handler().takeResult();
}

}  // namespace kelo
