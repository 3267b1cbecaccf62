// kelo_approve: environment check and the request to the approval endpoint.
#include "mcp/ApprovalTool.hpp"

#include "kelo/platform/HTTPSession.hpp"
#include "kelo/platform/LoopbackURL.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace kelo::mcp {
namespace {

/// Longer than the endpoint's own 300-second deadline on "/approve" and the runner's
/// 290-second automatic decline, so the endpoint's decision arrives first.
constexpr auto approvalTimeout = std::chrono::seconds(300);

/// The endpoint's answer, or nothing when no answer arrived.
boost::asio::awaitable<std::optional<platform::HTTPResponse>> post(platform::HTTPRequest request) {
    // One session per call, invalidated on every path; nothing survives between calls.
    std::shared_ptr<platform::HTTPSession> session = platform::HTTPSession::make(co_await boost::asio::this_coro::executor);
    std::optional<platform::HTTPResponse> response;
    try {
        auto sending = session->send(std::move(request));
        response = co_await std::move(sending);
    } catch (...) {
        response.reset();  // transport failure, time-out, refused connection: no answer
    }
    session->invalidate();
    co_return response;
}

}  // namespace

JSONValue ApprovalTool::deny(const char* message) {
    return JSONObject{{"behavior", "deny"}, {"message", message}};
}

boost::asio::awaitable<JSONValue> ApprovalTool::approve(JSONObject arguments, Environment environment) {
    const auto url = platform::lookup(environment, "KELO_APPROVAL_URL");
    const auto token = platform::lookup(environment, "KELO_APPROVAL_TOKEN");
    if (!url || !platform::parseLoopbackURL(*url) || !token || token->empty()) co_return deny(unavailableMessage);

    platform::HTTPRequest request;
    request.method = "POST";
    request.url = *url;
    request.timeout = approvalTimeout;
    request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
    try {
        // Sent with a Content-Length, never chunked, and without Origin: the endpoint refuses both.
        request.body = JSONValue(std::move(arguments)).encoded();
    } catch (const JSONWriteError&) {
        co_return deny(notReceivedMessage);
    }

    auto posting = post(std::move(request));
    const std::optional<platform::HTTPResponse> response = co_await std::move(posting);
    if (!response) co_return deny(notReceivedMessage);
    // A redirect is never followed: its status is an answer other than 200.
    if (response->status != 200) co_return deny(notConfirmedMessage);
    JSONValue decision;
    try {
        decision = JSONValue::parse(response->body);
    } catch (const JSONReadError&) {
        co_return deny(notReceivedMessage);
    }
    if (!decision.object()) co_return deny(notConfirmedMessage);
    const JSONValue* behavior = decision.member("behavior");
    if (!behavior || !behavior->string() || (*behavior->string() != "allow" && *behavior->string() != "deny")) {
        co_return deny(invalidMessage);
    }
    co_return decision;
}

}  // namespace kelo::mcp
