// SlackContextBridge: the endpoint's life and each search's checks and reply.
#include "kelo/slack/SlackContextBridge.hpp"

#include "kelo/models/SlackError.hpp"
#include "kelo/platform/AwaitOn.hpp"
#include "kelo/platform/UTF8.hpp"
#include "kelo/slack/SlackContextTool.hpp"
#include "kelo/slack/SlackService.hpp"

#include <boost/system/system_error.hpp>

#include <utility>

namespace kelo {

namespace asio = boost::asio;

namespace {

JSONValue errorReply(std::string text) { return JSONObject{{"error", std::move(text)}}; }

/// The text an agent reads for a failure: Boost system errors without the source location
/// that Boost appends, which would show the build's paths.
std::string describe(const std::exception& error) {
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error))
        return system->code().message();
    return error.what();
}

/// A request body the bridge accepts: an object with a non-blank string "query" and no
/// member but "query" and "cursor".
bool acceptable(const JSONValue& value) {
    const JSONObject* object = value.object();
    if (!object) return false;
    for (const auto& [name, member] : *object) {
        if (name != "query" && name != "cursor") return false;
    }
    const auto query = object->find("query");
    if (query == object->end() || !query->second.string()) return false;
    return !platform::trimWhiteSpace(*query->second.string()).empty();
}

}  // namespace

SlackContextBridge::SlackContextBridge(asio::any_io_executor mainActor, std::shared_ptr<SlackService> service,
                                       OnSearch onSearch, SlackContextBridgeSettings settings)
    : mainActor_(std::move(mainActor)),
      service_(std::move(service)),
      onSearch_(std::move(onSearch)),
      settings_(settings),
      version_(service_->authorizationVersion()),
      expiresAt_(settings_.now() + settings_.lifetime) {}

std::shared_ptr<SlackContextBridge> SlackContextBridge::make(asio::any_io_executor mainActor,
                                                             std::shared_ptr<SlackService> service, OnSearch onSearch,
                                                             SlackContextBridgeSettings settings) {
    return std::shared_ptr<SlackContextBridge>(
        new SlackContextBridge(std::move(mainActor), std::move(service), std::move(onSearch), settings));
}

asio::awaitable<Environment> SlackContextBridge::start() {
    auto operation = platform::awaitOn(mainActor_, [self = shared_from_this()]() { return self->startOnMainActor(); });
    co_return co_await std::move(operation);
}

asio::awaitable<Environment> SlackContextBridge::startOnMainActor() {
    if (!active_ || server_ || !service_->supportsAgentContext()) throw SlackError::reconnectRequired();
    AgentApprovalServer::Handler handler = [weak = weak_from_this(), mainActor = mainActor_](std::string body) {
        return handle(weak, mainActor, std::move(body));
    };
    const auto server = AgentApprovalServer::make(mainActor_, std::string(path), std::move(handler), settings_.endpoint);
    server_ = server;
    std::string url;
    try {
        auto started = server->start();
        url = co_await std::move(started);
    } catch (...) {
        active_ = false;
        server->stop();
        if (server_ == server) server_.reset();
        throw;
    }
    if (!active_) {
        // stop() came while the endpoint was starting.
        server->stop();
        if (server_ == server) server_.reset();
        throw SlackError::notConnected();
    }
    co_return Environment{{"KELO_SLACK_MODE", "1"}, {"KELO_SLACK_URL", url}, {"KELO_SLACK_TOKEN", server->token()}};
}

void SlackContextBridge::stop() {
    active_ = false;
    if (server_) server_->stop();
    server_.reset();
}

asio::awaitable<JSONValue> SlackContextBridge::handle(std::weak_ptr<SlackContextBridge> weak,
                                                      asio::any_io_executor mainActor, std::string body) {
    const auto bridge = weak.lock();
    if (!bridge) co_return errorReply(std::string(endedReply));
    auto searched = platform::awaitOn(mainActor, [bridge, body = std::move(body)]() { return bridge->search(body); });
    co_return co_await std::move(searched);
}

JSONValue SlackContextBridge::successReply(const SlackSearchPage& page) {
    constexpr std::size_t limit = SlackContextTool::maxAnswerBytes;
    const auto reply = [](JSONArray results, JSONValue cursor) -> JSONValue {
        return JSONObject{{"results", std::move(results)},
                          {"next_cursor", std::move(cursor)},
                          {"instructions", std::string(instructions)}};
    };
    JSONValue cursor = page.nextCursor ? JSONValue(*page.nextCursor) : JSONValue(nullptr);
    // Results at Slack search's byte limits all fit unless their text is mostly escapes
    // (control characters take six bytes each in JSON). Sizes are added up result by result,
    // the array's commas included, so the reply is written only once, by the endpoint.
    std::size_t size = reply({}, cursor).encodedSize();
    if (size > limit) {
        cursor = nullptr;
        size = reply({}, cursor).encodedSize();
    }
    JSONArray results;
    results.reserve(page.results.size());
    for (const SlackSearchResult& result : page.results) {
        JSONObject fields{{"title", result.title}, {"text", result.text}};
        if (result.permalink) fields.insert_or_assign("url", std::string(result.permalink->buffer()));
        JSONValue item(std::move(fields));
        const std::size_t added = item.encodedSize() + (results.empty() ? 0 : 1);  // and its comma
        if (size + added > limit) break;
        size += added;
        results.push_back(std::move(item));
    }
    return reply(std::move(results), std::move(cursor));
}

asio::awaitable<JSONValue> SlackContextBridge::search(std::string body) {
    try {
        if (!active_ || version_ != service_->authorizationVersion() || settings_.now() >= expiresAt_)
            throw SlackError::notConnected();
        if (remainingSearches_ < 1) throw SlackError::response("search_budget_exhausted");
        const JSONValue request = JSONValue::parse(body);
        if (!acceptable(request)) throw SlackError::response("invalid_search");

        // Taken before the first wait, so interleaved searches never overrun the budget.
        --remainingSearches_;
        hasSearched_ = true;
        if (onSearch_) onSearch_();

        std::string query = *request.member("query")->string();
        std::optional<std::string> cursor;
        if (const JSONValue* given = request.member("cursor"); given && given->string()) cursor = *given->string();

        auto searched = service_->searchPage(std::move(query), std::move(cursor));
        const SlackSearchPage page = co_await std::move(searched);
        if (!active_ || version_ != service_->authorizationVersion()) throw SlackError::notConnected();

        co_return successReply(page);
    } catch (const std::exception& error) {
        co_return errorReply(describe(error));
    } catch (...) {
        co_return errorReply(std::string(endedReply));
    }
}

}  // namespace kelo
