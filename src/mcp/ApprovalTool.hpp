// kelo_approve: asks the employee, through the desktop side's loopback endpoint, to
// approve a local tool action. It never fails: every problem is a deny object.
#pragma once

#include "kelo/json/JSONValue.hpp"
#include "kelo/platform/Environment.hpp"

#include <boost/asio/awaitable.hpp>

namespace kelo::mcp {

struct ApprovalTool {
    static constexpr const char* unavailableMessage = "Approval is unavailable. Open Kelo to review this action.";
    static constexpr const char* notReceivedMessage = "Kelo did not receive approval. The action was not allowed.";
    static constexpr const char* notConfirmedMessage = "Kelo could not confirm approval. The action was not allowed.";
    static constexpr const char* invalidMessage = "Kelo returned an invalid approval. The action was not allowed.";

    /// The endpoint's decision object unchanged, or a deny object {"behavior","message"}.
    static boost::asio::awaitable<JSONValue> approve(JSONObject arguments, Environment environment);

    static JSONValue deny(const char* message);
};

}  // namespace kelo::mcp
