// Slack's OAuth page and Web API for tests: HTTPS on 127.0.0.1 with a test certificate
// authority, and a browser sheet that follows the authorise page's redirects.
#pragma once

#include "fakes/FakeRelay.hpp"
#include "fakes/TestCertificateAuthority.hpp"
#include "kelo/platform/WebAuthenticationSheet.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo::test {

/// The user and workspace that the fake grants, and how its token answers look.
struct FakeSlackGrant {
    std::string userID = "U0123";
    std::string teamID = "T0123";
    std::string teamName = "Acme";
    /// The granted user scopes as Slack lists them.
    std::string scope = "search:read.public,search:read.private,search:read.im,search:read.mpim,search:read.files";
    /// "expires_in" of every token answer; nothing leaves the member out.
    std::optional<double> expiresIn = 43200;
    /// "expires_in" of refresh answers, when it should differ from `expiresIn`.
    std::optional<double> refreshedExpiresIn;
    /// Whether token answers carry a refresh token (rotated at every refresh).
    bool refreshTokens = true;
    /// The user's members under "authed_user" (as Slack answers), or at the top level.
    bool nested = true;
    /// Whether the answer carries "team".
    bool team = true;
};

/// Serves, over HTTPS on 127.0.0.1 from a thread of its own:
/// - GET /oauth/v2/authorize: a 302 to "kelo://slack/callback" with a new code and the
///   request's "state" (or with "error" after denyNextAuthorization()), remembering the
///   code's client ID, redirect URI and PKCE challenge;
/// - POST /api/oauth.v2.access: the code exchange (the code once, with the same client ID
///   and redirect URI and a verifier whose S256 transformation is the challenge) and the
///   refresh ("grant_type" "refresh_token" with the current refresh token); each issues a new
///   access token, and every earlier one stops working. Refusals are Slack's: "invalid_code",
///   "invalid_grant", "bad_client_secret"...
/// - POST /api/assistant.search.context: with a current bearer token, the standing search
///   answer; otherwise {"ok":false,"error":"invalid_auth"}.
/// An answer queued with enqueue() for a method goes out instead of the above, once.
class FakeSlack {
public:
    FakeSlack();
    ~FakeSlack();
    FakeSlack(const FakeSlack&) = delete;
    FakeSlack& operator=(const FakeSlack&) = delete;

    /// "https://127.0.0.1:PORT/oauth/v2/authorize".
    [[nodiscard]] std::string authorizeURL() const;
    /// "https://127.0.0.1:PORT/api/".
    [[nodiscard]] std::string webAPIBase() const;
    /// The PEM file of the CA that signed the fake's certificate.
    [[nodiscard]] const std::string& certificateAuthorityFile() const;

    void setGrant(FakeSlackGrant grant);
    /// The answer of every accepted search (JSON text).
    void setSearchAnswer(std::string json);
    /// The next authorisation redirects with "error" = `error` instead of a code.
    void denyNextAuthorization(std::string error = "access_denied");
    /// Every access and refresh token issued so far stops working.
    void revokeTokens();

    /// A one-time answer for a Web API method, such as "oauth.v2.access".
    void enqueue(const std::string& method, FakeResponse response);
    /// {"ok":false,"error":code} with status 200.
    static FakeResponse error(const std::string& code);
    /// Status 429 with "Retry-After" set to `retryAfter`, or without it.
    static FakeResponse rateLimited(std::optional<std::string> retryAfter);

    /// Requests to a Web API method, in order of arrival.
    [[nodiscard]] std::vector<RecordedRequest> calls(const std::string& method) const;
    /// Requests to the authorise page.
    [[nodiscard]] std::vector<RecordedRequest> authorizations() const;
    /// The latest access token issued; empty when none was.
    [[nodiscard]] std::string currentAccessToken() const;
    [[nodiscard]] FakeRelay& server() { return *server_; }

private:
    FakeResponse authorize(const RecordedRequest& request);
    FakeResponse exchange(const RecordedRequest& request);
    FakeResponse searchAnswer(const RecordedRequest& request);
    FakeResponse tokenAnswer(bool refresh);

    struct Code {
        std::string clientID;
        std::string redirectURI;
        std::string challenge;
    };

    TestCertificateAuthority authority_;
    mutable std::mutex mutex_;
    FakeSlackGrant grant_;
    std::string searchAnswer_ = R"({"ok":true,"results":{"messages":[],"files":[]}})";
    std::optional<std::string> denial_;
    std::map<std::string, Code> codes_;
    std::set<std::string> accessTokens_;
    std::string currentAccessToken_;
    std::string refreshToken_;
    std::size_t issued_ = 0;
    std::unique_ptr<FakeRelay> server_;
};

/// A browser sheet for tests: loads the page over HTTPS (trusting the given CA), follows
/// redirects, and ends with the first location in the callback scheme. While held, new
/// sheets wait before loading until released. Cancelling ends a sheet with canceledLogin.
class RedirectFollowingSheet : public platform::WebAuthenticationSheet {
public:
    RedirectFollowingSheet(boost::asio::any_io_executor executor, std::string certificateAuthorityFile);
    ~RedirectFollowingSheet() override;

    std::shared_ptr<platform::WebAuthenticationSession> makeSession(
        boost::urls::url url, std::string callbackScheme, platform::WebAuthenticationSession::Completion completion) override;

    void hold();
    /// Lets every waiting sheet load its page; later sheets load at once.
    void release();
    /// Sheets started so far.
    [[nodiscard]] std::size_t started() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kelo::test
