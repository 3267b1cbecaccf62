// JSON text reader: Boost.JSON's strict parser drives a JSONValue directly.
#include "kelo/json/JSONValue.hpp"

#include "kelo/json/RecordCoding.hpp"

#include <boost/json/basic_parser_impl.hpp>


namespace kelo {
namespace {

using boost::json::string_view;
using error_code = boost::system::error_code;

/// Builds the value with explicit stacks, so nesting costs no native recursion.
class ValueBuilder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        frames_.push_back({true, members_.size()});
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        const std::size_t start = frames_.back().start;
        frames_.pop_back();
        JSONObject::Storage members(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(start)),
                                    std::make_move_iterator(members_.end()));
        members_.resize(start);
        return add(JSONObject::fromUnsorted(std::move(members)));
    }
    bool on_array_begin(error_code&) {
        frames_.push_back({false, elements_.size()});
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        const std::size_t start = frames_.back().start;
        frames_.pop_back();
        JSONArray elements(std::make_move_iterator(elements_.begin() + static_cast<std::ptrdiff_t>(start)),
                           std::make_move_iterator(elements_.end()));
        elements_.resize(start);
        return add(std::move(elements));
    }

    bool on_key_part(string_view part, std::size_t, error_code&) {
        pendingText_.append(part.data(), part.size());
        return true;
    }
    bool on_key(string_view part, std::size_t, error_code&) {
        if (pendingText_.empty()) {
            members_.emplace_back(std::string(part.data(), part.size()), JSONValue());
            return true;
        }
        pendingText_.append(part.data(), part.size());
        members_.emplace_back(std::move(pendingText_), JSONValue());
        pendingText_.clear();
        return true;
    }
    bool on_string_part(string_view part, std::size_t, error_code&) {
        pendingText_.append(part.data(), part.size());
        return true;
    }
    bool on_string(string_view part, std::size_t, error_code&) {
        if (pendingText_.empty()) return add(JSONValue(std::string(part.data(), part.size())));
        pendingText_.append(part.data(), part.size());
        JSONValue text(std::move(pendingText_));
        pendingText_.clear();
        return add(std::move(text));
    }

    bool on_number_part(string_view part, error_code&) {
        pendingNumber_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t value, string_view part, error_code&) {
        // "-0" is the float -0, which the integer path would lose.
        const bool negativeZero = value == 0 && (pendingNumber_.empty() ? part.starts_with('-') : pendingNumber_[0] == '-');
        pendingNumber_.clear();
        return add(JSONValue(negativeZero ? -0.0 : static_cast<double>(value)));
    }
    bool on_uint64(std::uint64_t value, string_view, error_code&) {
        pendingNumber_.clear();
        return add(JSONValue(static_cast<double>(value)));
    }
    bool on_double(double, string_view part, error_code& ec) {
        // Boost 1.81's own conversion is not always correctly rounded; ours is.
        pendingNumber_.append(part.data(), part.size());
        const std::string number = std::move(pendingNumber_);
        pendingNumber_.clear();
        // Too small for a float reads as zero; too large fails, since an infinity could
        // never be written back.
        const std::optional<double> value = json::readFloat(number);
        if (!value) {
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        return add(JSONValue(*value));
    }
    bool on_bool(bool value, error_code&) { return add(JSONValue(value)); }
    bool on_null(error_code&) { return add(JSONValue(nullptr)); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

    JSONValue takeResult() { return std::move(result_); }

private:
    struct Frame {
        bool object;
        std::size_t start;  // where this container's members or elements begin on their stack
    };

    bool add(JSONValue&& value) {
        if (frames_.empty()) {
            result_ = std::move(value);
        } else if (frames_.back().object) {
            members_.back().second = std::move(value);  // the member whose key came last
        } else {
            elements_.push_back(std::move(value));
        }
        return true;
    }

    // Open containers collect their contents on these shared stacks and take them in one
    // piece when they close: one allocation per container.
    std::vector<Frame> frames_;
    JSONObject::Storage members_;
    JSONArray elements_;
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
