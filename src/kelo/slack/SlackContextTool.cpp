// slack_search: environment and argument checks, then the request to the bridge.
#include "kelo/slack/SlackContextTool.hpp"

#include "kelo/models/SlackError.hpp"
#include "kelo/platform/HTTPSession.hpp"
#include "kelo/platform/LoopbackURL.hpp"
#include "kelo/platform/UTF8.hpp"
#include "kelo/platform/EphemeralNetworkSession.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

boost::asio::awaitable<JSONValue> SlackContextTool::search(JSONObject arguments, Environment environment,
                                                          std::shared_ptr<platform::HTTPSession> session) {
    if (!describesBridge(environment)) throw SlackError::notConnected();
    if (!acceptableArguments(arguments)) throw SlackError::response("invalid_search");

    platform::HTTPRequest request;
    request.method = "POST";
    request.url = environment.find("KELO_SLACK_URL")->second;
    request.headers = {{"Authorization", "Bearer " + environment.find("KELO_SLACK_TOKEN")->second},
                       {"Content-Type", "application/json"}};
    request.body = JSONValue(std::move(arguments)).encoded();
    request.timeout = requestTimeout;
    // One byte past the limit tells an over-long answer from one of exactly the limit.
    request.maxBodyBytes = maxAnswerBytes + 1;

    const bool ownSession = !session;
    if (ownSession) session = platform::EphemeralNetworkSession::make(co_await boost::asio::this_coro::executor);
    platform::HTTPResponse response;
    try {
        response = co_await session->send(std::move(request));
    } catch (const platform::HTTPBodyTooLargeError&) {
        if (ownSession) session->invalidate();
        throw SlackError::response("private_session_unavailable");
    } catch (...) {
        if (ownSession) session->invalidate();
        throw;
    }
    if (ownSession) session->invalidate();
    if (response.status != 200 || response.body.size() > maxAnswerBytes)
        throw SlackError::response("private_session_unavailable");
    co_return JSONValue::parse(response.body);
}

}  // namespace kelo
