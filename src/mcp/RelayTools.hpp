// The nine relay tools of kelo-mcp, and the start-up rule that makes their relay client.
#pragma once

#include "kelo/json/JSONValue.hpp"
#include "kelo/platform/Environment.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace kelo {
class RelayClient;
}

namespace kelo::mcp {

/// kelo_wait's durations. The program always uses the defaults; tests shrink them.
struct RelayToolSettings {
    /// timeout_seconds when none is given.
    std::chrono::duration<double> defaultWait = std::chrono::seconds(30);
    /// The longest wait, whatever timeout_seconds asks for.
    std::chrono::duration<double> longestWait = std::chrono::seconds(45);
    /// Polling bounds: never more often than every shortestPoll, never less than every longestPoll.
    std::chrono::duration<double> shortestPoll = std::chrono::milliseconds(50);
    std::chrono::duration<double> longestPoll = std::chrono::seconds(2);
};

struct RelayTools {
    static constexpr const char* unknownToolText = "Unknown Kelo tool.";
    static constexpr const char* selectTaskText = "Select a task_id.";
    static constexpr const char* noClaimText = "This agent does not hold an execution claim for this task.";

    /// The relay client of a relay-mode tool server, or none: made only when KELO_RELAY_URL
    /// is a URL that the client accepts and KELO_MCP_TOKEN is not empty. Reports nothing.
    static std::shared_ptr<RelayClient> makeRelayClient(const Environment& environment,
                                                        boost::asio::any_io_executor executor);

    /// Runs relay tool `name` and returns its value. Throws ToolError for bad arguments and
    /// unknown names, and passes relay, transport and decoding errors on unchanged.
    static boost::asio::awaitable<JSONValue> call(std::string name, JSONObject arguments,
                                                  std::shared_ptr<RelayClient> client, Environment environment,
                                                  RelayToolSettings settings = {});
};

}  // namespace kelo::mcp
