// The tool server's request handling: one line in, at most one reply line out.
#pragma once

#include "kelo/json/JSONValue.hpp"
#include "kelo/platform/Environment.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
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
    /// appends its reply line, line feed included, to `out` when one is due. A tool call
    /// can wait minutes: `beforeToolCall`, when given, runs before one starts, so that the
    /// replies already in `out` can go out first.
    void handleLine(std::string_view bytes, std::string& out, const std::function<void()>& beforeToolCall = {});

    /// Appends the reply to a line that was longer than maxLineBytes.
    static void handleOverlongLine(std::string& out);

    /// The reply to one line, or nothing when no reply is due.
    std::optional<std::string> handleLine(std::string_view bytes);

    [[nodiscard]] bool privateSlackMode() const noexcept;

    /// The executor that tool calls run on. Work that a call leaves behind (a host-name
    /// lookup that outlives its request's timeout) runs on it during later calls; a call
    /// returns as soon as its own work is done.
    [[nodiscard]] boost::asio::any_io_executor executor() const;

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

    // The reply lines as the loop writes them: straight into `out`, byte for byte what
    // line() gives for the objects above. `scratch` holds the value's own JSON text on its
    // way into the reply; a caller keeps it from one reply to the next.
    static void appendError(std::string& out, const JSONValue& id, std::int64_t code, std::string_view message);
    static void appendToolResult(std::string& out, const JSONValue& id, const JSONValue& value, std::string& scratch);
    static void appendToolFailure(std::string& out, const JSONValue& id, std::string_view description);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelo::mcp
