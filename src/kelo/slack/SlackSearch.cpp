// Slack search: the guarded "assistant.search.context" call and the shaping of its answer.
#include "kelo/models/SlackError.hpp"
#include "kelo/platform/AwaitOn.hpp"
#include "kelo/platform/HTTPSession.hpp"
#include "kelo/platform/Random.hpp"
#include "kelo/platform/Text.hpp"
#include "kelo/platform/UTF8.hpp"
#include "kelo/slack/SlackService.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kelo {

namespace asio = boost::asio;

namespace {

const JSONValue* memberOf(const JSONObject& object, std::string_view name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

const std::string* stringOf(const JSONObject& object, std::string_view name) {
    const JSONValue* value = memberOf(object, name);
    return value ? value->string() : nullptr;
}

const JSONArray* arrayOf(const JSONObject& object, std::string_view name) {
    const JSONValue* value = memberOf(object, name);
    return value ? value->array() : nullptr;
}

const JSONObject* objectOf(const JSONObject& object, std::string_view name) {
    const JSONValue* value = memberOf(object, name);
    return value ? value->object() : nullptr;
}

bool endsWithDomain(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
           host[host.size() - domain.size() - 1] == '.';
}

std::optional<SlackSearchResult> resultOf(const JSONValue& hit) {
    const JSONObject* object = hit.object();
    if (!object) return std::nullopt;

    // The first member that holds text decides; an empty one is not replaced by a later one.
    const std::string* text = nullptr;
    for (const std::string_view name : {"text", "content", "preview", "preview_plain_text", "title"}) {
        if ((text = stringOf(*object, name))) break;
    }
    if (!text || text->empty()) return std::nullopt;
    std::string body(platform::prefixCharacters(*text, SlackService::maxTextCharacters, SlackService::maxTextBytes));

    if (const JSONObject* context = objectOf(*object, "context_messages")) {
        std::vector<const JSONValue*> messages;
        for (const std::string_view side : {"before", "after"}) {
            if (const JSONArray* entries = arrayOf(*context, side)) {
                for (const JSONValue& entry : *entries) messages.push_back(&entry);
            }
        }
        if (messages.size() > SlackService::maxContextMessages) messages.resize(SlackService::maxContextMessages);
        for (const JSONValue* message : messages) {
            const JSONObject* entry = message->object();
            const std::string* line = entry ? stringOf(*entry, "text") : nullptr;
            if (!line) continue;
            body += '\n';
            body += platform::prefixCharacters(*line, SlackService::maxContextCharacters, SlackService::maxContextBytes);
        }
    }

    std::string_view title = "Slack";
    const JSONObject* channel = objectOf(*object, "channel");
    if (const std::string* name = channel ? stringOf(*channel, "name") : nullptr) {
        title = *name;
    } else if (const std::string* channelName = stringOf(*object, "channel_name")) {
        title = *channelName;
    } else if (const std::string* hitTitle = stringOf(*object, "title")) {
        title = *hitTitle;
    }
    title = platform::prefixCharacters(title, SlackService::maxTitleCharacters, SlackService::maxTitleBytes);

    std::optional<boost::urls::url> link;
    if (const std::string* permalink = stringOf(*object, "permalink")) {
        link = SlackService::safePermalink(*permalink);
    } else if (const std::string* url = stringOf(*object, "url")) {
        link = SlackService::safePermalink(*url);
    }
    return SlackSearchResult(std::string(title), std::move(body), std::move(link));
}

}  // namespace

SlackSearchResult::SlackSearchResult(std::string resultTitle, std::string resultText,
                                     std::optional<boost::urls::url> link)
    : id(platform::uuidString()),
      title(std::move(resultTitle)),
      text(std::move(resultText)),
      permalink(std::move(link)) {}

std::optional<boost::urls::url> SlackService::safePermalink(std::string_view text) {
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view url = *parsed;
    if (url.scheme() != "https") return std::nullopt;
    if (url.has_userinfo()) return std::nullopt;
    if (!url.has_authority() || url.host_type() != boost::urls::host_type::name) return std::nullopt;
    // Compared as written: a percent-encoded or non-ASCII host never names Slack's domains.
    std::string host(url.encoded_host());
    std::transform(host.begin(), host.end(), host.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (!endsWithDomain(host, webDomain) && !endsWithDomain(host, fileDomain)) return std::nullopt;
    return boost::urls::url(url);
}

std::vector<SlackSearchResult> SlackService::parseSearchResponse(const JSONValue& answer) {
    static const JSONObject empty;
    const JSONObject* root = answer.object() ? answer.object() : &empty;
    if (const JSONObject* results = objectOf(*root, "results")) root = results;

    // Only the first hits are considered, before any is dropped.
    std::vector<const JSONValue*> hits;
    for (const std::string_view kind : {"messages", "files"}) {
        if (const JSONArray* entries = arrayOf(*root, kind)) {
            for (const JSONValue& entry : *entries) {
                if (hits.size() == maxHits) break;
                hits.push_back(&entry);
            }
        }
    }
    std::vector<SlackSearchResult> results;
    for (const JSONValue* hit : hits) {
        if (auto result = resultOf(*hit)) results.push_back(std::move(*result));
    }
    return results;
}

asio::awaitable<std::vector<SlackSearchResult>> SlackService::search(std::string query) {
    auto page = searchPage(std::move(query), std::nullopt);
    SlackSearchPage result = co_await std::move(page);
    co_return std::move(result.results);
}

asio::awaitable<SlackSearchPage> SlackService::searchPage(std::string query, std::optional<std::string> cursor) {
    auto operation = platform::awaitOn(
        mainActor_, [self = shared_from_this(), query = std::move(query), cursor = std::move(cursor)]() {
            return self->searchOnMainActor(query, cursor);
        });
    co_return co_await std::move(operation);
}

asio::awaitable<SlackSearchPage> SlackService::searchOnMainActor(std::string query, std::optional<std::string> cursor) {
    if (platform::trimWhiteSpace(query).empty()) co_return SlackSearchPage{};
    if (query.size() > maxQueryBytes || (cursor && cursor->size() > maxCursorBytes))
        throw SlackError::response("query_too_long");
    if (!holdsRequestedScopes()) {
        if (!tokens_) throw SlackError::notConnected();
        throw SlackError::reconnectRequired();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < retryAfter_) {
        const double left = std::chrono::duration<double>(retryAfter_ - now).count();
        throw SlackError::rateLimited(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(left))));
    }

    const std::string epoch = authorizationVersion_;
    auto tokenWait = currentToken();
    const std::string token = co_await std::move(tokenWait);

    JSONObject body{{"query", query},
                    {"channel_types", JSONArray{"public_channel", "private_channel", "mpim", "im"}},
                    {"content_types", JSONArray{"messages", "files"}},
                    {"include_context_messages", true},
                    {"include_archived_channels", true},
                    {"include_bots", true},
                    {"limit", searchLimit}};
    if (cursor && !cursor->empty()) body.insert_or_assign("cursor", *cursor);

    platform::HTTPRequest request;
    request.method = "POST";
    request.url = settings_.webAPIBase + "assistant.search.context";
    request.timeout = requestTimeout;
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = JSONValue(std::move(body)).encoded();

    JSONObject answer;
    try {
        auto performed = perform(std::move(request));
        answer = co_await std::move(performed);
    } catch (const SlackError& error) {
        static constexpr std::array<std::string_view, 3> refused = {"invalid_auth", "token_revoked",
                                                                    "account_inactive"};
        if (authorizationVersion_ == epoch && error.errorCase() == SlackError::Case::response &&
            std::find(refused.begin(), refused.end(), error.code()) != refused.end()) {
            try {
                disconnect();
            } catch (...) {
                // Forgotten in memory; Slack's refusal is what the caller learns.
            }
        }
        throw;
    }

    if (authorizationVersion_ != epoch || !tokens_) throw SlackError::notConnected();
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);

    SlackSearchPage page;
    const JSONValue answerValue(std::move(answer));
    page.results = parseSearchResponse(answerValue);
    if (const JSONObject* metadata = objectOf(*answerValue.object(), "response_metadata")) {
        if (const std::string* next = stringOf(*metadata, "next_cursor"); next && !next->empty()) page.nextCursor = *next;
    }
    co_return page;
}

}  // namespace kelo
