// kelo_approve: environment check and the request to the approval endpoint.
#include "mcp/ApprovalTool.hpp"

#include "kelo/platform/LoopbackURL.hpp"

namespace kelo::mcp {

JSONValue ApprovalTool::deny(const char* message) {
    return JSONObject{{"behavior", "deny"}, {"message", message}};
}

boost::asio::awaitable<JSONValue> ApprovalTool::approve(JSONObject arguments, Environment environment) {
    const auto url = platform::lookup(environment, "KELO_APPROVAL_URL");
    const auto token = platform::lookup(environment, "KELO_APPROVAL_TOKEN");
    if (!url || !platform::parseLoopbackURL(*url) || !token || token->empty()) co_return deny(unavailableMessage);
    (void)arguments;
    // No request can be made yet: nothing was received, so nothing is allowed.
    co_return deny(notReceivedMessage);
}

}  // namespace kelo::mcp
