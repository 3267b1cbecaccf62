// slack_search: environment and argument checks, then the request to the bridge.
#include "kelo/slack/SlackContextTool.hpp"

#include "kelo/models/SlackError.hpp"
#include "kelo/platform/LoopbackURL.hpp"
#include "kelo/platform/UTF8.hpp"

namespace kelo {
namespace {

bool describesBridge(const Environment& environment) {
    if (platform::lookup(environment, "KELO_SLACK_MODE") != "1") return false;
    if (environment.contains("KELO_TASK_ID")) return false;
    const auto url = platform::lookup(environment, "KELO_SLACK_URL");
    if (!url) return false;
    const auto loopback = platform::parseLoopbackURL(*url);
    if (!loopback || loopback->target != "/slack/search") return false;
    const auto token = platform::lookup(environment, "KELO_SLACK_TOKEN");
    return token && !token->empty();
}

bool acceptableArguments(const JSONObject& arguments) {
    for (const auto& [name, value] : arguments) {
        if (name != "query" && name != "cursor") return false;
    }
    const JSONValue* query = nullptr;
    if (auto it = arguments.find("query"); it != arguments.end()) query = &it->second;
    if (!query || !query->string()) return false;
    if (query->string()->size() > SlackContextTool::maxQueryBytes) return false;
    if (platform::trimWhiteSpace(*query->string()).empty()) return false;
    if (auto it = arguments.find("cursor"); it != arguments.end()) {
        // A cursor of another type is the bridge's to judge.
        if (const std::string* cursor = it->second.string(); cursor && cursor->size() > SlackContextTool::maxCursorBytes)
            return false;
    }
    return true;
}

}  // namespace

boost::asio::awaitable<JSONValue> SlackContextTool::search(JSONObject arguments, Environment environment) {
    if (!describesBridge(environment)) throw SlackError::notConnected();
    if (!acceptableArguments(arguments)) throw SlackError::response("invalid_search");
    // The request to the bridge is not made yet; no answer is an unusable answer.
    throw SlackError::response("private_session_unavailable");
    co_return JSONValue();
}

}  // namespace kelo
