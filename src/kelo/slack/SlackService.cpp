// SlackService: connection, token record, refresh, and the Web API request step.
#include "kelo/slack/SlackService.hpp"

#include "kelo/auth/OAuthPKCE.hpp"
#include "kelo/auth/SecretVault.hpp"
#include "kelo/auth/SlackCredentialStore.hpp"
#include "kelo/auth/WebAuthenticationCoordinator.hpp"
#include "kelo/json/RecordCoding.hpp"
#include "kelo/models/SlackError.hpp"
#include "kelo/platform/AwaitOn.hpp"
#include "kelo/platform/HTTPSession.hpp"
#include "kelo/platform/OneShot.hpp"
#include "kelo/platform/Random.hpp"
#include "kelo/platform/UTF8.hpp"
#include "kelo/platform/EphemeralNetworkSession.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <variant>

namespace kelo {

namespace asio = boost::asio;

namespace {

/// Seconds from the Unix epoch to 2001-01-01T00:00:00Z.
constexpr double referenceDateOffset = 978307200.0;

bool unreserved(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$'()*+,;:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

/// Percent-encodes every byte but the few that a form or query value may carry as they are.
void appendEncoded(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
}

/// name=value pairs joined with "&", and every "+" written "%2B" so that no reader takes it
/// for a space.
std::string encodePairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string text;
    for (const auto& [name, value] : pairs) {
        if (!text.empty()) text += '&';
        appendEncoded(text, name);
        text += '=';
        appendEncoded(text, value);
    }
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '+') {
            out += "%2B";
        } else {
            out += c;
        }
    }
    return out;
}

/// The seconds of a Retry-After value: a decimal integer (optional sign, ASCII digits,
/// within 64 bits) clamped to 1...3600; anything else, an HTTP date included, counts as 60.
std::int64_t retryAfterSeconds(const std::optional<std::string>& header) {
    std::int64_t seconds = SlackService::defaultRetryAfterSeconds;
    if (header) {
        std::string_view text = *header;
        bool negative = false;
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        if (digits) {
            // Read with the sign, so that the most negative 64-bit value still reads.
            const std::string signedText = (negative ? "-" : "") + std::string(text);
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
            if (error == std::errc() && end == signedText.data() + signedText.size()) seconds = value;
        }
    }
    return std::clamp(seconds, SlackService::minRetryAfterSeconds, SlackService::maxRetryAfterSeconds);
}

const JSONObject emptyObject;

const JSONObject& objectOr(const JSONValue* value, const JSONObject& fallback) {
    if (value && value->object()) return *value->object();
    return fallback;
}

const std::string* stringMember(const JSONObject& object, std::string_view name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : it->second.string();
}

std::optional<double> numberMember(const JSONObject& object, std::string_view name) {
    const auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    return it->second.number();
}

/// The "authed_user" object of a token answer, or the answer itself when it has none.
const JSONObject& userOf(const JSONObject& root) {
    const auto it = root.find("authed_user");
    return it != root.end() && it->second.object() ? *it->second.object() : root;
}

}  // namespace

double SlackConnection::referenceSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - referenceDateOffset;
}

/// The token record: the store item's content, in its JSON form.
struct SlackService::Tokens {
    std::string accessToken;
    std::optional<std::string> refreshToken;
    std::string clientID;
    SlackConnection connection;
    std::optional<std::vector<std::string>> scopes;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("accessToken", &Tokens::accessToken),
                          json::optionalField("refreshToken", &Tokens::refreshToken),
                          json::requiredField("clientID", &Tokens::clientID),
                          json::requiredField("connection", &Tokens::connection),
                          json::optionalField("scopes", &Tokens::scopes)};
    }
};

/// One refresh in flight, shared by every caller that needs a new token meanwhile. Touched
/// on the main actor only.
struct SlackService::RefreshTask {
    using Outcome = std::variant<Tokens, std::exception_ptr>;

    std::optional<Outcome> outcome;
    std::vector<platform::OneShot<Tokens>> waiters;

    /// Settles the refresh once; every waiter, present and future, gets the same outcome.
    void settle(Outcome result) {
        if (outcome) return;
        outcome = std::move(result);
        for (const auto& waiter : std::exchange(waiters, {})) deliver(waiter);
    }

    [[nodiscard]] platform::OneShot<Tokens> waiter() {
        platform::OneShot<Tokens> waiter;
        if (outcome) {
            deliver(waiter);
        } else {
            waiters.push_back(waiter);
        }
        return waiter;
    }

private:
    void deliver(const platform::OneShot<Tokens>& waiter) const {
        if (outcome->index() == 0) {
            waiter.resume(std::get<0>(*outcome));
        } else {
            waiter.fail(std::get<1>(*outcome));
        }
    }
};

SlackService::SlackService(asio::any_io_executor mainActor, std::shared_ptr<SlackCredentialStore> store,
                           std::shared_ptr<platform::HTTPSession> session,
                           std::shared_ptr<platform::WebAuthenticationSheet> sheets, SlackServiceSettings settings)
    : mainActor_(mainActor),
      store_(std::move(store)),
      session_(std::move(session)),
      web_(WebAuthenticationCoordinator::make(std::move(mainActor), std::move(sheets))),
      settings_(std::move(settings)),
      authorizationVersion_(platform::uuidString()) {
    // A record that cannot be read is left where it is: the next connection replaces it.
    try {
        if (const auto bytes = store_->read(account)) tokens_ = std::make_unique<Tokens>(json::decode<Tokens>(*bytes));
    } catch (...) {
        tokens_.reset();
    }
}

SlackService::~SlackService() = default;

std::shared_ptr<SlackService> SlackService::make(asio::any_io_executor mainActor, std::shared_ptr<SecretVault> vault,
                                                 std::shared_ptr<platform::WebAuthenticationSheet> sheets) {
    auto session = platform::EphemeralNetworkSession::make(mainActor);
    return make(std::move(mainActor), std::move(vault), std::move(session), std::move(sheets));
}

std::shared_ptr<SlackService> SlackService::make(asio::any_io_executor mainActor,
                                                 std::shared_ptr<SlackCredentialStore> store,
                                                 std::shared_ptr<platform::HTTPSession> session,
                                                 std::shared_ptr<platform::WebAuthenticationSheet> sheets,
                                                 SlackServiceSettings settings) {
    return std::shared_ptr<SlackService>(new SlackService(std::move(mainActor), std::move(store), std::move(session),
                                                          std::move(sheets), std::move(settings)));
}

std::optional<SlackConnection> SlackService::connection() const {
    if (!tokens_) return std::nullopt;
    return tokens_->connection;
}

bool SlackService::holdsRequestedScopes() const {
    if (!tokens_ || !tokens_->scopes) return false;
    const auto& scopes = *tokens_->scopes;
    return std::all_of(requestedScopes.begin(), requestedScopes.end(), [&](std::string_view scope) {
        return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
    });
}

bool SlackService::supportsAgentContext() const { return holdsRequestedScopes(); }

std::string SlackService::formBody(std::vector<std::pair<std::string, std::string>> form) {
    std::sort(form.begin(), form.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return encodePairs(form);
}

asio::awaitable<SlackConnection> SlackService::connect(std::string clientID) {
    auto operation = platform::awaitOn(mainActor_, [self = shared_from_this(), clientID = std::move(clientID)]() {
        return self->connectOnMainActor(clientID);
    });
    co_return co_await std::move(operation);
}

asio::awaitable<SlackConnection> SlackService::connectOnMainActor(std::string clientID) {
    if (platform::trimWhiteSpace(clientID).empty()) throw SlackError::notConfigured();
    // From here on every earlier epoch is void, even when this connection fails.
    authorizationVersion_ = platform::uuidString();
    const std::string epoch = authorizationVersion_;

    const OAuthPKCE attempt = OAuthPKCE::generate();
    std::string scopeList;
    for (const auto scope : requestedScopes) {
        if (!scopeList.empty()) scopeList += ',';
        scopeList += scope;
    }
    const std::string query = encodePairs({{"client_id", clientID},
                                           {"scope", ""},
                                           {"user_scope", scopeList},
                                           {"redirect_uri", std::string(redirectURI)},
                                           {"code_challenge", attempt.challenge()},
                                           {"code_challenge_method", "S256"},
                                           {"state", attempt.state}});
    const boost::urls::url authorizeURL(settings_.authorizeURL + "?" + query);

    auto shown = web_->authenticate(authorizeURL);
    const boost::urls::url callback = co_await std::move(shown);
    const std::string code = attempt.authorizationCode(callback, callbackHost, callbackPath);

    auto exchanged = post("oauth.v2.access", {{"client_id", clientID},
                                              {"code", code},
                                              {"code_verifier", attempt.verifier},
                                              {"redirect_uri", std::string(redirectURI)}});
    const JSONObject root = co_await std::move(exchanged);
    if (authorizationVersion_ != epoch) throw SlackError::notConnected();

    const JSONObject& user = userOf(root);
    const std::string* accessToken = stringMember(user, "access_token");
    const std::string* userID = stringMember(user, "id");
    if (!accessToken || !userID) throw SlackError::response("missing_user_token");
    const JSONObject& team = objectOr(root.find("team") != root.end() ? &root.find("team")->second : nullptr, emptyObject);
    const double lifetime =
        numberMember(user, "expires_in").value_or(static_cast<double>(defaultTokenLifetime.count()));
    SlackConnection connection;
    connection.teamName = stringMember(team, "name") ? *stringMember(team, "name") : "Slack workspace";
    connection.teamID = stringMember(team, "id") ? *stringMember(team, "id") : "";
    connection.userID = *userID;
    connection.expiresAt = SlackConnection::referenceSeconds(std::chrono::system_clock::now()) + lifetime;

    std::vector<std::string> granted;
    if (const std::string* scope = stringMember(user, "scope")) {
        std::string_view rest = *scope;
        while (true) {
            const auto comma = rest.find(',');
            const std::string_view piece = rest.substr(0, comma);
            if (!piece.empty()) granted.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    for (const auto scope : requestedScopes) {
        if (std::find(granted.begin(), granted.end(), scope) == granted.end()) throw SlackError::reconnectRequired();
    }

    cancelRefresh();
    authorizationVersion_ = platform::uuidString();
    auto tokens = std::make_unique<Tokens>();
    tokens->accessToken = *accessToken;
    if (const std::string* refreshToken = stringMember(user, "refresh_token")) tokens->refreshToken = *refreshToken;
    tokens->clientID = clientID;
    tokens->connection = connection;
    tokens->scopes = std::move(granted);
    tokens_ = std::move(tokens);
    // A failure to save leaves this process connected; it is still reported.
    persistTokens();
    co_return connection;
}

void SlackService::cancel() { web_->cancel(); }

void SlackService::disconnect() {
    authorizationVersion_ = platform::uuidString();
    cancelRefresh();
    tokens_.reset();
    store_->remove(account);
}

void SlackService::cancelRefresh() {
    const auto task = std::move(refreshTask_);
    refreshTask_.reset();
    if (!task) return;
    // Waiters wake at once and find the epoch changed. The request itself runs to its end
    // (at most the request timeout) and its late answer is dropped.
    task->settle(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
}

void SlackService::persistTokens() {
    if (!tokens_) return;
    store_->save(json::encode(*tokens_), account);
}

asio::awaitable<JSONObject> SlackService::post(std::string method,
                                               std::vector<std::pair<std::string, std::string>> form) {
    platform::HTTPRequest request;
    request.method = "POST";
    request.url = settings_.webAPIBase + method;
    request.timeout = requestTimeout;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = formBody(std::move(form));
    auto performed = perform(std::move(request));
    co_return co_await std::move(performed);
}

asio::awaitable<JSONObject> SlackService::perform(platform::HTTPRequest request) {
    auto sent = session_->send(std::move(request));
    const platform::HTTPResponse response = co_await std::move(sent);
    if (response.status == 429) {
        const std::int64_t seconds = retryAfterSeconds(response.header("Retry-After"));
        // The gate only moves forward: a shorter wait never reopens it early.
        retryAfter_ = std::max(retryAfter_, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
        throw SlackError::rateLimited(seconds);
    }
    if (response.status < 200 || response.status > 299) throw SlackError::response("unavailable");
    JSONValue value = JSONValue::parse(response.body);
    JSONObject* object = value.object();
    if (!object) throw SlackError::response("unavailable");
    const auto ok = object->find("ok");
    if (ok != object->end() && ok->second.boolean() == true) co_return std::move(*object);
    const std::string* error = stringMember(*object, "error");
    throw SlackError::response(error ? *error : "unknown_error");
}

asio::awaitable<std::string> SlackService::currentToken() {
    if (!tokens_) throw SlackError::notConnected();
    // In seconds as stored, so that no stored value can overflow the clock's arithmetic.
    const double remaining =
        tokens_->connection.expiresAt - SlackConnection::referenceSeconds(std::chrono::system_clock::now());
    if (remaining >= static_cast<double>(refreshMargin.count())) co_return tokens_->accessToken;
    if (!tokens_->refreshToken) throw SlackError::expired();
    const std::string epoch = authorizationVersion_;

    std::shared_ptr<RefreshTask> task = refreshTask_;
    if (!task) {
        task = std::make_shared<RefreshTask>();
        refreshTask_ = task;
        // The outcome is settled on the main actor, where the waiters read it.
        auto settle = asio::bind_executor(mainActor_, [task](std::exception_ptr error, Tokens result) {
            if (error) {
                task->settle(error);
            } else {
                task->settle(std::move(result));
            }
        });
        asio::co_spawn(mainActor_, [self = shared_from_this(), copy = *tokens_]() { return self->refresh(copy); },
                       std::move(settle));
    }

    std::optional<Tokens> result;
    std::exception_ptr failure;
    try {
        auto waited = task->waiter().value();
        result = co_await std::move(waited);
    } catch (...) {
        failure = std::current_exception();
    }

    if (result) {
        if (authorizationVersion_ != epoch || !tokens_) throw SlackError::notConnected();
        if (refreshTask_ == task) refreshTask_.reset();
        *tokens_ = std::move(*result);
        persistTokens();
        co_return tokens_->accessToken;
    }
    if (authorizationVersion_ != epoch) throw SlackError::notConnected();
    if (refreshTask_ == task) refreshTask_.reset();
    try {
        std::rethrow_exception(failure);
    } catch (const SlackError& error) {
        static constexpr std::array<std::string_view, 4> refused = {"invalid_refresh_token", "invalid_grant",
                                                                    "token_revoked", "invalid_auth"};
        if (error.errorCase() == SlackError::Case::response &&
            std::find(refused.begin(), refused.end(), error.code()) != refused.end()) {
            try {
                disconnect();
            } catch (...) {
                // The connection is gone in memory; the refresh's own error is what matters.
            }
        }
        // Each waiter gets an error object of its own: the shared one stays with the refresh,
        // which may outlive this caller's handling of it.
        throw SlackError(error);
    }
}

asio::awaitable<SlackService::Tokens> SlackService::refresh(Tokens copy) {
    auto answered = post("oauth.v2.access", {{"client_id", copy.clientID},
                                             {"grant_type", "refresh_token"},
                                             {"refresh_token", *copy.refreshToken}});
    const JSONObject root = co_await std::move(answered);
    const auto readAt = std::chrono::system_clock::now();
    const JSONObject& user = userOf(root);
    const std::string* accessToken = stringMember(user, "access_token");
    if (!accessToken) throw SlackError::expired();
    copy.accessToken = *accessToken;
    if (const std::string* refreshToken = stringMember(user, "refresh_token")) copy.refreshToken = *refreshToken;
    const double lifetime =
        numberMember(user, "expires_in").value_or(static_cast<double>(defaultTokenLifetime.count()));
    copy.connection.expiresAt = SlackConnection::referenceSeconds(readAt) + lifetime;
    co_return copy;
}

}  // namespace kelo
