// The tool descriptions that tools/list returns, built afresh for each request.
#pragma once

#include "kelo/json/JSONValue.hpp"

#include <string>
#include <vector>

namespace kelo::mcp {

struct ToolCatalogue {
    /// An input schema: type object, these properties, these required names in order,
    /// and no additional properties.
    static JSONValue schema(JSONObject properties, const std::vector<std::string>& required);
    /// Relay mode: ten tools.
    static JSONValue tools();
    /// Private Slack mode: slack_search alone.
    static JSONValue slackTools();
};

}  // namespace kelo::mcp
