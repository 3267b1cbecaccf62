// The tool server's request handling: one line in, at most one reply line out.
#pragma once

#include "kelo/json/JSONValue.hpp"
#include "kelo/platform/Environment.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::mcp {

class ToolServer {
public:
    /// Longest line, in UTF-8 bytes, that is decoded; a longer one is refused.
    static constexpr std::size_t maxLineBytes = 1048576;

    /// Fixes the mode (private Slack mode when KELO_SLACK_MODE is exactly "1") and the
    /// relay client from `environment`, which every tool call is given.
    explicit ToolServer(Environment environment);
    ~ToolServer();
    ToolServer(const ToolServer&) = delete;
    ToolServer& operator=(const ToolServer&) = delete;

    /// Handles one line (its separator removed) to its end, tool calls included, and
    /// returns the reply with its line feed, or nothing when no reply is due.
    std::optional<std::string> handleLine(std::string_view bytes);

    /// The reply to a line that was longer than maxLineBytes.
    std::optional<std::string> handleOverlongLine();

    [[nodiscard]] bool privateSlackMode() const noexcept;

    // The JSON-RPC objects.
    static JSONValue result(JSONValue id, JSONValue value);
    static JSONValue error(JSONValue id, std::int64_t code, std::string message);
    /// The MCP tool result for a tool's value: its JSON text as the one text item, flagged
    /// as an error when the value is an object with an "error" member.
    static JSONValue toolResult(const JSONValue& value);
    /// The MCP tool result for a failed tool call: the error's description, flagged.
    static JSONValue toolFailure(std::string description);
    /// The JSON text and a line feed, or nothing when the value cannot be written.
    static std::optional<std::string> line(const JSONValue& value);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelo::mcp
