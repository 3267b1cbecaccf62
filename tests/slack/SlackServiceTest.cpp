// The Slack connection against the fake Slack: sign-in, token record, refresh, answer mapping.
#include "slack/SlackTestSupport.hpp"

#include "kelo/auth/NativeAuthError.hpp"
#include "kelo/json/JSONValue.hpp"
#include "kelo/platform/SystemBrowserSheet.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::FakeSlack;
using test::slackFailure;

const std::string allScopes =
    "search:read.public,search:read.private,search:read.im,search:read.mpim,search:read.files";

double nowReference() { return SlackConnection::referenceSeconds(std::chrono::system_clock::now()); }

using test::eventually;

class SlackServiceTest : public ::testing::Test {
protected:
    test::SlackHarness harness;
};

// A connection goes through the authorise page with PKCE, exchanges the code with a sorted
// form, stores the token record, and a new service over the same store starts connected.
TEST_F(SlackServiceTest, ConnectStoresTheRecord) {
    const double before = nowReference();
    const SlackConnection connection = harness.connect();
    EXPECT_EQ(connection.teamName, "Acme");
    EXPECT_EQ(connection.teamID, "T0123");
    EXPECT_EQ(connection.userID, "U0123");
    EXPECT_GE(connection.expiresAt, before + 43200 - 1);
    EXPECT_LE(connection.expiresAt, nowReference() + 43200 + 1);

    const auto pages = harness.slack.authorizations();
    ASSERT_EQ(pages.size(), 1u);
    const std::string query = pages[0].query();
    EXPECT_TRUE(query.starts_with("client_id=client-1&scope=&user_scope=search:read.public,search:read.private,"
                                  "search:read.im,search:read.mpim,search:read.files&redirect_uri=kelo://slack/"
                                  "callback&code_challenge="))
        << query;
    EXPECT_NE(query.find("&code_challenge_method=S256&state="), std::string::npos) << query;

    const auto exchanges = harness.slack.calls("oauth.v2.access");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(exchanges[0].header("Authorization"));
    EXPECT_TRUE(exchanges[0].body.starts_with("client_id=client-1&code=code-1&code_verifier="));
    EXPECT_TRUE(exchanges[0].body.ends_with("&redirect_uri=kelo://slack/callback"));

    const auto item = harness.store->item("slack-user-connection");
    ASSERT_TRUE(item);
    const JSONValue record = JSONValue::parse(*item);
    EXPECT_EQ(*record.member("accessToken"), JSONValue(harness.slack.currentAccessToken()));
    EXPECT_TRUE(record.member("refreshToken")->string());
    EXPECT_EQ(*record.member("clientID"), JSONValue("client-1"));
    EXPECT_EQ(*record.member("connection")->member("teamName"), JSONValue("Acme"));
    EXPECT_EQ(record.member("scopes")->array()->size(), 5u);

    const auto reloaded = harness.makeService();
    harness.onMain([&] {
        EXPECT_EQ(reloaded->connection(), connection);
        EXPECT_TRUE(reloaded->supportsAgentContext());
    });
}

// A blank client ID is refused before anything changes; spaces around a real one are sent.
TEST_F(SlackServiceTest, ClientIDChecks) {
    const std::string version = harness.version();
    EXPECT_EQ(slackFailure([&] { harness.connect(" \n\t\u3000"); }), "notConfigured");
    EXPECT_EQ(harness.version(), version);
    EXPECT_TRUE(harness.slack.authorizations().empty());

    harness.connect(" client-1 ");
    EXPECT_TRUE(harness.slack.calls("oauth.v2.access").at(0).body.starts_with("client_id=%20client-1%20&"));
    const JSONValue record = JSONValue::parse(*harness.store->item("slack-user-connection"));
    EXPECT_EQ(*record.member("clientID"), JSONValue(" client-1 "));
    EXPECT_NE(harness.version(), version);
}

// Form values are percent-encoded byte by byte, "+" and "&" included; the fake decodes "+"
// as a space, so an unencoded "+" would change the client ID and fail the exchange.
TEST_F(SlackServiceTest, FormEncoding) {
    harness.connect("a+b&c=d é%");
    const std::string body = harness.slack.calls("oauth.v2.access").at(0).body;
    EXPECT_TRUE(body.starts_with("client_id=a%2Bb%26c%3Dd%20%C3%A9%25&code=")) << body;
    EXPECT_EQ(SlackService::formBody({{"z", "1"}, {"a", "x+y"}, {"m", "~!$'()*,;:@/?"}}),
              "a=x%2By&m=~!$'()*,;:@/?&z=1");
}

// The exchange answer's shapes: user members at the top level, no team, no lifetime, empty
// scope pieces; a missing user ID or scope ends the connection without storing anything.
TEST_F(SlackServiceTest, ExchangeAnswers) {
    struct Case {
        const char* name;
        test::FakeSlackGrant grant;
        std::string failure;
        std::string teamName = "Acme";
        std::string teamID = "T0123";
        double lifetime = 43200;
    };
    test::FakeSlackGrant flat;
    flat.nested = false;
    test::FakeSlackGrant noTeam;
    noTeam.team = false;
    noTeam.expiresIn.reset();
    test::FakeSlackGrant gaps;
    gaps.scope = "search:read.public,,search:read.private,search:read.im,,search:read.mpim,search:read.files,";
    gaps.expiresIn = 600;
    test::FakeSlackGrant fewer;
    fewer.scope = "search:read.public,search:read.private,search:read.im,search:read.mpim";
    test::FakeSlackGrant spaced;
    spaced.scope = "search:read.public, search:read.private,search:read.im,search:read.mpim,search:read.files";
    const std::vector<Case> cases = {
        {"top-level user members", flat, "no error"},
        {"no team and no lifetime", noTeam, "no error", "Slack workspace", "", 43200},
        {"empty scope pieces", gaps, "no error", "Acme", "T0123", 600},
        {"a scope missing", fewer, "reconnectRequired"},
        {"a scope with a space", spaced, "reconnectRequired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SlackHarness local;
        local.slack.setGrant(c.grant);
        const double before = nowReference();
        std::optional<SlackConnection> connection;
        EXPECT_EQ(slackFailure([&] { connection = local.connect(); }), c.failure);
        if (c.failure != "no error") {
            EXPECT_FALSE(local.store->item("slack-user-connection"));
            local.onMain([&] { EXPECT_FALSE(local.service->connection()); });
            continue;
        }
        EXPECT_EQ(connection->teamName, c.teamName);
        EXPECT_EQ(connection->teamID, c.teamID);
        EXPECT_NEAR(connection->expiresAt - before, c.lifetime, 2);
        const JSONValue record = JSONValue::parse(*local.store->item("slack-user-connection"));
        EXPECT_EQ(record.member("scopes")->array()->size(), 5u);
    }

    // authed_user without "id".
    harness.slack.enqueue("oauth.v2.access", FakeResponse::json(R"({"ok":true,"authed_user":{"access_token":"t"},"id":"U1"})"));
    EXPECT_EQ(slackFailure([&] { harness.connect(); }), "response(missing_user_token)");
    EXPECT_FALSE(harness.store->item("slack-user-connection"));
}

// A second connect while the first one's sheet is open changes the epoch and fails with
// alreadyActive; the first then fails with notConnected. A disconnect overtakes the same way.
TEST_F(SlackServiceTest, EpochOvertaken) {
    harness.sheet->hold();
    const std::string before = harness.version();
    auto first = harness.begin(harness.service->connect("client-1"));
    ASSERT_TRUE(eventually([&] { return harness.sheet->started() == 1; }));
    const std::string during = harness.version();
    EXPECT_NE(during, before);

    const auto second = test::errorOf<NativeAuthError>([&] { harness.connect("client-2"); });
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, NativeAuthError::alreadyActive());
    EXPECT_NE(harness.version(), during);

    harness.sheet->release();
    EXPECT_EQ(slackFailure([&] { first.get(); }), "notConnected");
    EXPECT_FALSE(harness.store->item("slack-user-connection"));

    harness.sheet->hold();
    auto third = harness.begin(harness.service->connect("client-1"));
    ASSERT_TRUE(eventually([&] { return harness.sheet->started() == 2; }));
    harness.onMain([&] { harness.service->disconnect(); });
    harness.sheet->release();
    EXPECT_EQ(slackFailure([&] { third.get(); }), "notConnected");
    harness.onMain([&] { EXPECT_FALSE(harness.service->connection()); });
}

// The system browser never tells that the user closed its tab, so a connection given up on
// stays open until the desktop side cancels it: cancel() ends it with `cancelled`, and the
// next connection shows its page instead of failing with alreadyActive.
TEST_F(SlackServiceTest, CancelEndsAnAbandonedConnection) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/kelo-opener.XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    const fs::path opened = folder / "opened";
    // An opener that hands the page on and exits at once, as xdg-open does.
    std::ofstream(folder / "opener") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$OPENED\"\n";
    fs::permissions(folder / "opener", fs::perms::owner_all);
    platform::SystemBrowserSheetOptions options;
    options.opener = (folder / "opener").string();
    options.environment = Environment{{"PATH", "/usr/bin:/bin"}, {"OPENED", opened.string()}};
    const auto service =
        harness.makeService(nullptr, platform::SystemBrowserSheet::make(harness.io.get_executor(), options));
    const auto pagesShown = [&] {
        std::ifstream file(opened);
        std::size_t lines = 0;
        for (std::string line; std::getline(file, line);) ++lines;
        return lines;
    };
    const auto failure = [](std::future<SlackConnection>& connecting) {
        return test::errorOf<NativeAuthError>([&] { connecting.get(); });
    };

    auto abandoned = harness.begin(service->connect("client-1"));
    ASSERT_TRUE(eventually([&] { return pagesShown() == 1; }));
    auto refused = harness.begin(service->connect("client-1"));
    EXPECT_EQ(failure(refused), NativeAuthError::alreadyActive());

    service->cancel();
    EXPECT_EQ(failure(abandoned), NativeAuthError::cancelled());
    auto next = harness.begin(service->connect("client-1"));
    EXPECT_TRUE(eventually([&] { return pagesShown() == 2; }));
    service->cancel();
    EXPECT_EQ(failure(next), NativeAuthError::cancelled());
    harness.onMain([&] { EXPECT_FALSE(service->connection()); });
    fs::remove_all(folder);
}

// A connection whose record cannot be saved is still made, for this process, and the
// store's error is reported. A record that no longer reads leaves a new service unconnected.
TEST_F(SlackServiceTest, StoreFailures) {
    harness.store->failSave = true;
    EXPECT_THROW(harness.connect(), std::runtime_error);
    harness.onMain([&] { EXPECT_TRUE(harness.service->connection()); });

    harness.store->failSave = false;
    harness.store->put("slack-user-connection", R"({"accessToken":"t","clientID":"c"})");
    const auto broken = harness.makeService();
    harness.onMain([&] { EXPECT_FALSE(broken->connection()); });
    EXPECT_TRUE(harness.store->item("slack-user-connection"));  // nothing deleted

    harness.store->failRead = true;
    const auto unreadable = harness.makeService();
    harness.onMain([&] { EXPECT_FALSE(unreadable->connection()); });
    harness.store->failRead = false;

    // A failed delete is reported after the connection is already forgotten.
    harness.store->failRemove = true;
    const std::string before = harness.version();
    EXPECT_THROW(harness.onMain([&] { harness.service->disconnect(); }), std::runtime_error);
    harness.onMain([&] { EXPECT_FALSE(harness.service->connection()); });
    EXPECT_NE(harness.version(), before);
}

// Several searches that find the token near its end share one refresh; all of them use the
// new token. A token with more than two minutes left is used as it is.
TEST_F(SlackServiceTest, OneRefreshForSeveralWaiters) {
    test::FakeSlackGrant grant;
    grant.expiresIn = 119;
    grant.refreshedExpiresIn = 43200;
    harness.slack.setGrant(grant);
    harness.connect();
    const std::string first = harness.slack.currentAccessToken();

    std::vector<std::future<SlackSearchPage>> searches;
    for (int i = 0; i < 3; ++i) searches.push_back(harness.begin(harness.service->searchPage("q", std::nullopt)));
    for (auto& search : searches) EXPECT_NO_THROW(search.get());
    EXPECT_EQ(harness.slack.calls("oauth.v2.access").size(), 2u);  // the exchange and one refresh
    const std::string refreshed = harness.slack.currentAccessToken();
    EXPECT_NE(refreshed, first);
    const auto calls = harness.slack.calls("assistant.search.context");
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) EXPECT_EQ(call.header("Authorization"), "Bearer " + refreshed);
    const std::string refreshForm = harness.slack.calls("oauth.v2.access").at(1).body;
    EXPECT_TRUE(refreshForm.starts_with("client_id=client-1&grant_type=refresh_token&refresh_token=xoxe-"));
    const JSONValue record = JSONValue::parse(*harness.store->item("slack-user-connection"));
    EXPECT_EQ(*record.member("accessToken"), JSONValue(refreshed));

    test::SlackHarness fresh;
    grant.expiresIn = 121;
    fresh.slack.setGrant(grant);
    fresh.connect();
    fresh.await(fresh.service->searchPage("q", std::nullopt));
    EXPECT_EQ(fresh.slack.calls("oauth.v2.access").size(), 1u);
}

// A refresh refused with one of four codes disconnects; another code only reports. A refresh
// answer without a refresh token keeps the old one; without any refresh token, expired.
TEST_F(SlackServiceTest, RefreshOutcomes) {
    struct Case {
        std::string code;
        bool disconnects;
    };
    for (const Case& c : std::vector<Case>{{"invalid_refresh_token", true},
                                           {"invalid_grant", true},
                                           {"token_revoked", true},
                                           {"invalid_auth", true},
                                           {"internal_error", false}}) {
        SCOPED_TRACE(c.code);
        test::SlackHarness local;
        test::FakeSlackGrant grant;
        grant.expiresIn = 60;
        local.slack.setGrant(grant);
        local.connect();
        local.slack.enqueue("oauth.v2.access", FakeSlack::error(c.code));
        EXPECT_EQ(slackFailure([&] { local.await(local.service->search("q")); }), "response(" + c.code + ")");
        EXPECT_EQ(local.store->item("slack-user-connection").has_value(), !c.disconnects);
        local.onMain([&] { EXPECT_EQ(local.service->connection().has_value(), !c.disconnects); });
    }

    test::FakeSlackGrant grant;
    grant.expiresIn = 60;
    harness.slack.setGrant(grant);
    harness.connect();
    const auto oldRefresh = *JSONValue::parse(*harness.store->item("slack-user-connection")).member("refreshToken");
    harness.slack.enqueue("oauth.v2.access",
                          FakeResponse::json(R"({"ok":true,"authed_user":{"access_token":"xoxp-new","expires_in":60}})"));
    harness.slack.enqueue("assistant.search.context", FakeResponse::json(R"({"ok":true})"));
    harness.await(harness.service->search("q"));
    const JSONValue record = JSONValue::parse(*harness.store->item("slack-user-connection"));
    EXPECT_EQ(*record.member("accessToken"), JSONValue("xoxp-new"));
    EXPECT_EQ(*record.member("refreshToken"), oldRefresh);

    test::SlackHarness noRefresh;
    grant.refreshTokens = false;
    noRefresh.slack.setGrant(grant);
    noRefresh.connect();
    EXPECT_EQ(slackFailure([&] { noRefresh.await(noRefresh.service->search("q")); }), "expired");
    test::SlackHarness emptyRefresh;
    grant.refreshTokens = true;
    emptyRefresh.slack.setGrant(grant);
    emptyRefresh.connect();
    emptyRefresh.slack.enqueue("oauth.v2.access", FakeResponse::json(R"({"ok":true,"authed_user":{"id":"U"}})"));
    EXPECT_EQ(slackFailure([&] { emptyRefresh.await(emptyRefresh.service->search("q")); }), "expired");
}

// A connection begun during a refresh voids it for its waiters; the finished refresh stays
// and serves the next caller at once when that connection fails. A disconnect during a
// refresh ends its waiters too.
TEST_F(SlackServiceTest, RefreshOvertaken) {
    test::FakeSlackGrant grant;
    grant.expiresIn = 60;
    harness.slack.setGrant(grant);
    harness.connect();
    FakeResponse late = FakeResponse::json(
        R"({"ok":true,"authed_user":{"access_token":"xoxp-late","refresh_token":"xoxe-late","expires_in":3600}})");
    late.delay = 300ms;
    harness.slack.enqueue("oauth.v2.access", late);
    auto search = harness.begin(harness.service->search("q"));
    ASSERT_TRUE(eventually([&] { return harness.slack.calls("oauth.v2.access").size() == 2; }));
    harness.sheet->hold();
    harness.slack.denyNextAuthorization();
    auto connecting = harness.begin(harness.service->connect("client-1"));
    ASSERT_TRUE(eventually([&] { return harness.sheet->started() == 2; }));
    EXPECT_EQ(slackFailure([&] { search.get(); }), "notConnected");
    harness.sheet->release();
    EXPECT_THROW(connecting.get(), NativeAuthError);

    harness.slack.enqueue("assistant.search.context", FakeResponse::json(R"({"ok":true})"));
    harness.await(harness.service->search("q"));
    EXPECT_EQ(harness.slack.calls("oauth.v2.access").size(), 2u);
    EXPECT_EQ(harness.slack.calls("assistant.search.context").at(0).header("Authorization"), "Bearer xoxp-late");

    test::SlackHarness other;
    other.slack.setGrant(grant);
    other.connect();
    other.slack.enqueue("oauth.v2.access", late);
    auto waiting = other.begin(other.service->search("q"));
    ASSERT_TRUE(eventually([&] { return other.slack.calls("oauth.v2.access").size() == 2; }));
    other.onMain([&] { other.service->disconnect(); });
    EXPECT_EQ(slackFailure([&] { waiting.get(); }), "notConnected");
}

// A 429's Retry-After becomes the wait: 1 to 3600 seconds, 60 when missing or unreadable.
// Other answers map to Slack's code, "unknown_error" or "unavailable".
TEST_F(SlackServiceTest, AnswerMapping) {
    harness.connect();
    struct Case {
        FakeResponse response;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {FakeSlack::rateLimited("0"), "rateLimited(1)"},
        {FakeSlack::rateLimited("7200"), "rateLimited(3600)"},
        {FakeSlack::rateLimited(std::nullopt), "rateLimited(60)"},
        {FakeSlack::rateLimited("Wed, 21 Oct 2026 07:28:00 GMT"), "rateLimited(60)"},
        {FakeSlack::rateLimited("+5"), "rateLimited(5)"},
        {FakeSlack::rateLimited("-5"), "rateLimited(1)"},
        {FakeSlack::rateLimited("5s"), "rateLimited(60)"},
        {FakeSlack::rateLimited("1.5"), "rateLimited(60)"},
        {FakeSlack::rateLimited(""), "rateLimited(60)"},
        {FakeSlack::rateLimited("99999999999999999999"), "rateLimited(60)"},
        {FakeResponse::json(R"({"ok":false})"), "response(unknown_error)"},
        {FakeResponse::json(R"({"ok":"true","error":7})"), "response(unknown_error)"},
        {FakeSlack::error("missing_scope"), "response(missing_scope)"},
        {FakeResponse::json(R"({"ok":true})", 503), "response(unavailable)"},
        {FakeResponse::json(R"({"ok":true})", 302), "response(unavailable)"},
        {FakeResponse::json(R"([true])"), "response(unavailable)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        // Each case on a service of its own: a 429 closes the service's gate.
        const auto service = harness.makeService();
        harness.slack.enqueue("assistant.search.context", c.response);
        EXPECT_EQ(slackFailure([&] { harness.await(service->search("q")); }), c.failure);
    }
    const auto service = harness.makeService();
    harness.slack.enqueue("assistant.search.context", FakeResponse::json("not json"));
    EXPECT_THROW(harness.await(service->search("q")), JSONReadError);
}

// disconnect() forgets the connection, deletes the record and changes the epoch.
TEST_F(SlackServiceTest, Disconnect) {
    harness.connect();
    const std::string before = harness.version();
    harness.onMain([&] { harness.service->disconnect(); });
    EXPECT_NE(harness.version(), before);
    EXPECT_FALSE(harness.store->item("slack-user-connection"));
    harness.onMain([&] {
        EXPECT_FALSE(harness.service->connection());
        EXPECT_FALSE(harness.service->supportsAgentContext());
    });
    EXPECT_EQ(slackFailure([&] { harness.await(harness.service->search("q")); }), "notConnected");
}

// The same shared refresh with the main actor on a strand of a four-thread io_context.
TEST(SlackServiceThreaded, SharedRefresh) {
    test::SlackHarness harness(4);
    test::FakeSlackGrant grant;
    grant.expiresIn = 100;
    grant.refreshedExpiresIn = 43200;
    harness.slack.setGrant(grant);
    harness.connect();
    std::vector<std::future<SlackSearchPage>> searches;
    for (int i = 0; i < 8; ++i) searches.push_back(harness.begin(harness.service->searchPage("q", std::nullopt)));
    for (auto& search : searches) EXPECT_NO_THROW(search.get());
    EXPECT_EQ(harness.slack.calls("oauth.v2.access").size(), 2u);
    // A connect racing a disconnect. Its failure is caught where it happens: an exception
    // handed to this thread would be released on an io thread by libstdc++'s uninstrumented
    // reference count, which ThreadSanitizer cannot see.
    auto connecting = boost::asio::co_spawn(
        harness.main,
        [service = harness.service]() -> boost::asio::awaitable<bool> {
            try {
                auto connected = service->connect("client-1");
                co_await std::move(connected);
                co_return true;
            } catch (const std::exception&) {
                co_return false;
            }
        },
        boost::asio::use_future);
    harness.onMain([&] { harness.service->disconnect(); });
    (void)connecting.get();  // either order is fine; what matters is that nothing races
}

}  // namespace
}  // namespace kelo
