// SlackContextTool: the private Slack search tool, posting to the Slack context bridge's
// loopback endpoint.
#pragma once

#include "kelo/json/JSONValue.hpp"
#include "kelo/platform/Environment.hpp"

#include <boost/asio/awaitable.hpp>

namespace kelo {

struct SlackContextTool {
    static constexpr std::size_t maxQueryBytes = 4000;
    static constexpr std::size_t maxCursorBytes = 2000;
    static constexpr std::size_t maxAnswerBytes = 524288;

    /// The bridge's answer unchanged. Throws SlackError (notConnected for an environment
    /// that names no usable bridge, "invalid_search" for refused arguments,
    /// "private_session_unavailable" for an unusable answer) or the transport's error.
    static boost::asio::awaitable<JSONValue> search(JSONObject arguments, Environment environment);
};

}  // namespace kelo
