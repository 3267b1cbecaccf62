// SlackService: the employee's Slack connection (OAuth v2 user token with PKCE), its token
// record in the credential store, token refresh, Slack Web API calls behind a rate-limit
// gate, and Slack search.
#pragma once

#include "kelo/json/JSONValue.hpp"
#include "kelo/slack/SlackConnection.hpp"
#include "kelo/slack/SlackSearchResult.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

class SecretVault;
class SlackCredentialStore;
class WebAuthenticationCoordinator;

namespace platform {
class HTTPSession;
struct HTTPRequest;
class WebAuthenticationSheet;
}  // namespace platform

/// Where Slack is reached. The program always uses the defaults (Slack's own hosts); tests
/// point them at a fake.
struct SlackServiceSettings {
    /// Slack's OAuth v2 authorise page.
    std::string authorizeURL = "https://slack.com/oauth/v2/authorize";
    /// Slack's Web API; a method name is appended.
    std::string webAPIBase = "https://slack.com/api/";
};

/// Lives on the main actor (`mainActor`, a serial executor: a strand, or an io_context run by
/// one thread). Its asynchronous operations run there whatever thread awaits them; the
/// synchronous members (connection(), supportsAgentContext(), authorizationVersion(),
/// disconnect()) must be called there. Failures raised by the service are SlackError; the
/// transport's, the JSON coder's, the store's and the sheet's errors (NativeAuthError) pass
/// through unchanged.
///
/// On an io_context run by several threads, await its operations from a coroutine that runs on
/// a strand: a cancellation of the awaiting coroutine (a call raced against a timeout, say) must
/// be emitted where that coroutine runs, as Asio requires.
///
/// Every change of connection sets a new `authorizationVersion`; operations remember the
/// version they began under and refuse to apply their result when it changed meanwhile.
class SlackService : public std::enable_shared_from_this<SlackService> {
public:
    static constexpr std::array<std::string_view, 5> requestedScopes = {
        "search:read.public", "search:read.private", "search:read.im", "search:read.mpim", "search:read.files"};
    /// The store account of the token record.
    static constexpr std::string_view account = "slack-user-connection";
    static constexpr std::string_view redirectURI = "kelo://slack/callback";
    static constexpr std::string_view callbackHost = "slack";
    static constexpr std::string_view callbackPath = "/callback";
    /// Idle timeout of every Slack call (the bridge's endpoint allows a search 30 s).
    static constexpr std::chrono::seconds requestTimeout{25};
    /// A token with less than this left is refreshed first.
    static constexpr std::chrono::seconds refreshMargin{120};
    /// Token lifetime assumed when Slack names none.
    static constexpr std::chrono::seconds defaultTokenLifetime{43200};
    /// The wait after a 429 without a readable Retry-After, and the bounds of any wait.
    static constexpr std::int64_t defaultRetryAfterSeconds = 60;
    static constexpr std::int64_t minRetryAfterSeconds = 1;
    static constexpr std::int64_t maxRetryAfterSeconds = 3600;
    /// Search limits, in UTF-8 bytes.
    static constexpr std::size_t maxQueryBytes = 4000;
    static constexpr std::size_t maxCursorBytes = 2000;
    /// Hits asked of Slack per search, and hits an answer is shaped from.
    static constexpr int searchLimit = 10;
    static constexpr std::size_t maxHits = 20;
    /// Result shaping, in characters (extended grapheme clusters).
    static constexpr std::size_t maxTextCharacters = 2000;
    static constexpr std::size_t maxContextMessages = 4;
    static constexpr std::size_t maxContextCharacters = 400;
    static constexpr std::size_t maxTitleCharacters = 200;
    /// The same cuts in UTF-8 bytes, as well: one character can be any length, so only bytes
    /// bound a result. Four bytes a character, so text of one-scalar characters (every script,
    /// plain emoji) is cut by characters alone; and 20 results at these limits take some
    /// 300 KB of JSON, well inside the 512 KiB answer of the search tool.
    static constexpr std::size_t maxTextBytes = 4 * maxTextCharacters;
    static constexpr std::size_t maxContextBytes = 4 * maxContextCharacters;
    static constexpr std::size_t maxTitleBytes = 4 * maxTitleCharacters;
    /// The domains a kept link may point into (or below).
    static constexpr std::string_view webDomain = "slack.com";
    static constexpr std::string_view fileDomain = "slack-files.com";

    /// The application's service: the keyring vault and a new ephemeral session (no cache,
    /// no cookies, redirects refused).
    static std::shared_ptr<SlackService> make(boost::asio::any_io_executor mainActor, std::shared_ptr<SecretVault> vault,
                                              std::shared_ptr<platform::WebAuthenticationSheet> sheets);
    /// Any store and session, for tests. Loads the token record: a store failure, nothing
    /// stored, or bytes that do not read leave the service not connected, silently.
    static std::shared_ptr<SlackService> make(boost::asio::any_io_executor mainActor,
                                              std::shared_ptr<SlackCredentialStore> store,
                                              std::shared_ptr<platform::HTTPSession> session,
                                              std::shared_ptr<platform::WebAuthenticationSheet> sheets,
                                              SlackServiceSettings settings = {});
    ~SlackService();
    SlackService(const SlackService&) = delete;
    SlackService& operator=(const SlackService&) = delete;

    /// The current connection; nothing when not connected.
    [[nodiscard]] std::optional<SlackConnection> connection() const;
    /// Whether every requested scope is among the stored ones.
    [[nodiscard]] bool supportsAgentContext() const;
    /// The connection epoch: a random UUID replaced by every connect (once its client ID
    /// passed the blank check, and again at its success) and every disconnect.
    [[nodiscard]] const std::string& authorizationVersion() const noexcept { return authorizationVersion_; }

    /// Connects the employee's Slack account through the sheet, exchanges the code and
    /// stores the token record. Fails with notConfigured for a blank client ID,
    /// "missing_user_token", reconnectRequired when not every scope was granted (nothing is
    /// stored), notConnected when another connect or a disconnect overtook it. When storing
    /// fails, that error is reported but the service stays connected for this process.
    boost::asio::awaitable<SlackConnection> connect(std::string clientID);

    /// Closes the connection's sign-in sheet if one is open: the waiting connect() fails with
    /// NativeAuthError::cancelled, and a new connect() may show a sheet again. The desktop
    /// side calls it when the user gives up on a connection (the system browser never says
    /// that its tab was closed). Takes effect on the main actor; any thread may call it.
    void cancel();

    /// Forgets the connection: new epoch, refresh cancelled, tokens dropped, then the stored
    /// record deleted (a store failure is thrown after the rest is done). An open sheet stays
    /// open; the rate-limit gate stays as it is.
    void disconnect();

    /// One page of Slack search for the query (sent untrimmed) from the cursor. A blank
    /// query gives an empty page at once. Fails with "query_too_long" (query over 4,000 or
    /// cursor over 2,000 UTF-8 bytes), notConnected or reconnectRequired (scopes), rateLimited
    /// while a 429's wait lasts, notConnected when the connection changed meanwhile, and what
    /// Slack answers; "invalid_auth", "token_revoked" and "account_inactive" also disconnect.
    boost::asio::awaitable<SlackSearchPage> searchPage(std::string query, std::optional<std::string> cursor);
    /// The first page's results.
    boost::asio::awaitable<std::vector<SlackSearchResult>> search(std::string query);

    /// Shapes an "assistant.search.context" answer into results. Never fails: malformed parts
    /// only drop hits or fall back to defaults.
    [[nodiscard]] static std::vector<SlackSearchResult> parseSearchResponse(const JSONValue& answer);
    /// `text` as a URL when it is a plain https link (no user or password) whose host is one
    /// of Slack's domains or below one; nothing otherwise.
    [[nodiscard]] static std::optional<boost::urls::url> safePermalink(std::string_view text);

    /// The form body of a Web API call: pairs sorted by name, percent-encoded, "+" as "%2B".
    [[nodiscard]] static std::string formBody(std::vector<std::pair<std::string, std::string>> form);

private:
    struct Tokens;
    struct RefreshTask;

    SlackService(boost::asio::any_io_executor mainActor, std::shared_ptr<SlackCredentialStore> store,
                 std::shared_ptr<platform::HTTPSession> session,
                 std::shared_ptr<platform::WebAuthenticationSheet> sheets, SlackServiceSettings settings);

    boost::asio::awaitable<SlackConnection> connectOnMainActor(std::string clientID);
    boost::asio::awaitable<SlackSearchPage> searchOnMainActor(std::string query, std::optional<std::string> cursor);
    boost::asio::awaitable<JSONObject> post(std::string method, std::vector<std::pair<std::string, std::string>> form);
    boost::asio::awaitable<JSONObject> perform(platform::HTTPRequest request);
    boost::asio::awaitable<std::string> currentToken();
    boost::asio::awaitable<Tokens> refresh(Tokens copy);
    void persistTokens();
    void cancelRefresh();
    [[nodiscard]] bool holdsRequestedScopes() const;

    const boost::asio::any_io_executor mainActor_;
    const std::shared_ptr<SlackCredentialStore> store_;
    const std::shared_ptr<platform::HTTPSession> session_;
    const std::shared_ptr<WebAuthenticationCoordinator> web_;
    const SlackServiceSettings settings_;
    // Main-actor state.
    std::unique_ptr<Tokens> tokens_;
    /// The one refresh in flight (or finished, when all its waiters saw a changed epoch).
    std::shared_ptr<RefreshTask> refreshTask_;
    /// Searches are refused before this moment (moved forward by 429 answers).
    std::chrono::steady_clock::time_point retryAfter_ = std::chrono::steady_clock::time_point::min();
    std::string authorizationVersion_;
};

}  // namespace kelo
