// JSONReader: reads one JSON document after another, keeping its parser between them.
#pragma once

#include "kelo/json/JSONValue.hpp"

#include <memory>
#include <string_view>

namespace kelo {

/// For a caller that reads many documents (kelo-mcp reads one per line): the parser and
/// its scratch stacks keep their memory from one read to the next, so a read allocates
/// only what the value itself holds. JSONValue::parse is the one-off form. Not for
/// concurrent use.
class JSONReader {
public:
    JSONReader();
    ~JSONReader();
    JSONReader(const JSONReader&) = delete;
    JSONReader& operator=(const JSONReader&) = delete;

    /// Reads exactly one JSON document (RFC 8259, UTF-8), as JSONValue::parse does.
    /// Throws JSONReadError; the reader stays usable.
    [[nodiscard]] JSONValue read(std::string_view text);

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

}  // namespace kelo
