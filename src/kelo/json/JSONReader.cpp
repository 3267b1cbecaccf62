// JSON text reader: Boost.JSON's strict parser drives a JSONValue directly.
#include "kelo/json/JSONReader.hpp"

#include "kelo/json/ParserHandler.hpp"

namespace kelo {
namespace {

/// Builds the value with explicit stacks, so nesting costs no native recursion.
class ValueBuilder : public json::ParserHandler<ValueBuilder> {
public:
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
    bool on_bool(bool value, error_code&) { return add(JSONValue(value)); }
    bool on_null(error_code&) { return add(JSONValue(nullptr)); }

    bool onKey(std::string&& name) {
        members_.emplace_back(std::move(name), JSONValue());
        return true;
    }
    bool onString(std::string&& text) { return add(JSONValue(std::move(text))); }
    bool onNumber(double value, error_code&) { return add(JSONValue(value)); }

    JSONValue takeResult() { return std::move(result_); }

    /// Drops what a failed read left behind; the stacks keep their memory.
    void clear() noexcept {
        resetText();
        frames_.clear();
        members_.clear();
        elements_.clear();
        result_ = JSONValue();
    }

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
    JSONValue result_;
};

}  // namespace

JSONValue JSONValue::parse(std::string_view text) { return json::parseDocument<ValueBuilder>(text); }

struct JSONReader::Parser {
    boost::json::basic_parser<ValueBuilder> parser{json::documentOptions()};
};

JSONReader::JSONReader() : parser_(std::make_unique<Parser>()) {}

JSONReader::~JSONReader() = default;

JSONValue JSONReader::read(std::string_view text) {
    parser_->parser.reset();
    parser_->parser.handler().clear();
    return json::parseDocument(parser_->parser, text);
}

}  // namespace kelo
