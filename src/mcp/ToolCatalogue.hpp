// The tool descriptions that tools/list returns, written afresh for each request.
#pragma once

#include "kelo/json/JSONValue.hpp"

#include <string>

namespace kelo::mcp {

struct ToolCatalogue {
    /// Appends the JSON text of the catalogue array straight to `out`: relay mode's ten
    /// tools, or slack_search alone in private Slack mode. Members are written in sorted
    /// order, as a JSONValue writes them.
    static void write(std::string& out, bool privateSlackMode);
    /// Relay mode: ten tools.
    static JSONValue tools();
    /// Private Slack mode: slack_search alone.
    static JSONValue slackTools();
};

}  // namespace kelo::mcp
