// The system's JSON text writer over any six-case value type (JSONValue, RuntimeJSON).
#pragma once

#include "kelo/json/JSONValue.hpp"

#include <string>

namespace kelo::json {

/// Appends `value` as compact JSON text. `Value` has a `Kind` enumeration with the six
/// cases and the accessors object(), array(), string(), number() and boolean(). Throws
/// JSONWriteError for a non-finite number; `out` may then hold a partial text.
template <class Value>
void writeValue(const Value& value, std::string& out, const JSONWriteOptions& options = {}) {
    using Kind = typename Value::Kind;
    switch (value.kind()) {
        case Kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : *value.object()) {
                if (!first) out.push_back(',');
                first = false;
                appendString(out, name, options);
                out.push_back(':');
                writeValue(member, out, options);
            }
            out.push_back('}');
            break;
        }
        case Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : *value.array()) {
                if (!first) out.push_back(',');
                first = false;
                writeValue(element, out, options);
            }
            out.push_back(']');
            break;
        }
        case Kind::string: appendString(out, *value.string(), options); break;
        case Kind::number: appendNumber(out, *value.number()); break;
        case Kind::boolean: out.append(*value.boolean() ? "true" : "false"); break;
        case Kind::null: out.append("null"); break;
    }
}

}  // namespace kelo::json
