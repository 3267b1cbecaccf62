// SlackContextTool: the private Slack search tool, posting to the Slack context bridge's
// loopback endpoint.
#pragma once

#include "kelo/json/JSONValue.hpp"
#include "kelo/platform/Environment.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace kelo::platform {
class HTTPSession;
}

namespace kelo {

struct SlackContextTool {
    static constexpr std::size_t maxQueryBytes = 4000;
    static constexpr std::size_t maxCursorBytes = 2000;
    static constexpr std::size_t maxAnswerBytes = 524288;
    /// The bridge drops a search connection after 30 s; the request gives up after as long idle.
    static constexpr std::chrono::seconds requestTimeout{30};

    /// The bridge's answer unchanged. Throws SlackError (notConnected for an environment
    /// that names no usable bridge, "invalid_search" for refused arguments,
    /// "private_session_unavailable" for an unusable answer), the transport's error, or the
    /// reader's error for an answer that is not JSON. A given session is used and left
    /// open; without one, a new ephemeral session serves this call alone.
    static boost::asio::awaitable<JSONValue> search(JSONObject arguments, Environment environment,
                                                    std::shared_ptr<platform::HTTPSession> session = nullptr);
};

}  // namespace kelo
