// The common part of our Boost.JSON parser handlers: limits, text and number assembly.
// Internal to the readers' .cpp files (it pulls in the parser's implementation).
#pragma once

#include "kelo/json/RecordCoding.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelo::json {

/// Derived handlers supply on_object_begin/end, on_array_begin/end, on_bool, on_null, and
///   bool onKey(std::string&& name);
///   bool onString(std::string&& text);
///   bool onNumber(double value, boost::system::error_code&)  (or hide the number callbacks).
/// Keys and strings arrive whole, however the parser split them; comments are refused by
/// the parser's options before they reach here.
template <class Derived>
class ParserHandler {
public:
    using string_view = boost::json::string_view;
    using error_code = boost::system::error_code;

    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

    bool on_key_part(string_view part, std::size_t, error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_key(string_view part, std::size_t, error_code&) { return derived().onKey(takeText(part)); }
    bool on_string_part(string_view part, std::size_t, error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(string_view part, std::size_t, error_code&) { return derived().onString(takeText(part)); }

    bool on_number_part(string_view part, error_code&) {
        number_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t value, string_view part, error_code& ec) {
        // "-0" is the float -0, which the integer path would lose.
        const bool negativeZero = value == 0 && (number_.empty() ? part.starts_with('-') : number_.front() == '-');
        number_.clear();
        return derived().onNumber(negativeZero ? -0.0 : static_cast<double>(value), ec);
    }
    bool on_uint64(std::uint64_t value, string_view, error_code& ec) {
        number_.clear();
        return derived().onNumber(static_cast<double>(value), ec);
    }
    bool on_double(double, string_view part, error_code& ec) {
        // Boost 1.81's own conversion is not always correctly rounded; readFloat is. Below
        // the float range a number reads as zero; beyond it the read fails, since an
        // infinity could never be written back.
        number_.append(part.data(), part.size());
        const std::optional<double> value = readFloat(number_);
        number_.clear();
        if (!value) {
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        return derived().onNumber(*value, ec);
    }

    /// Forgets a key, string or number left unfinished by a failed read.
    void resetText() noexcept {
        text_.clear();
        number_.clear();
    }

protected:
    /// The whole text of a key or string whose last piece is `last`.
    std::string takeText(string_view last) {
        if (text_.empty()) return std::string(last.data(), last.size());
        text_.append(last.data(), last.size());
        return std::exchange(text_, std::string());
    }

    /// The whole text of a number whose last piece is `last`.
    std::string takeNumberText(string_view last) {
        number_.append(last.data(), last.size());
        return std::exchange(number_, std::string());
    }

private:
    Derived& derived() { return static_cast<Derived&>(*this); }

    std::string text_;
    std::string number_;
};

/// The options of every reader: standard JSON only.
inline boost::json::parse_options documentOptions() {
    boost::json::parse_options options;
    options.max_depth = 512;  // deep enough for any real document, shallow enough for the stack
    return options;
}

/// Reads exactly one standard JSON document with `parser`, fresh or reset, and returns its
/// handler's takeResult(). Throws JSONReadError naming the reason.
template <class Handler>
auto parseDocument(boost::json::basic_parser<Handler>& parser, std::string_view text) {
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) throw JSONReadError(ec.message());
    for (std::size_t i = used; i < text.size(); ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') throw JSONReadError("extra data after the JSON value");
    }
    return parser.handler().takeResult();
}

/// Reads exactly one standard JSON document with a fresh `Handler`.
template <class Handler>
auto parseDocument(std::string_view text) {
    boost::json::basic_parser<Handler> parser(documentOptions());
    return parseDocument(parser, text);
}

}  // namespace kelo::json
