// NativeAuthService end to end: a fake relay whose "auth/start" page redirects to the
// "kelo://auth/callback" location, a sheet that follows redirects as a browser would, and the
// vault on a real keyring (tests/support/with-keyring).
#include "kelo/auth/NativeAuthService.hpp"

#include "support/AsyncTestSupport.hpp"
#include "TestSheets.hpp"
#include "fakes/FakeRelay.hpp"
#include "kelo/auth/OAuthPKCE.hpp"
#include "kelo/json/JSONValue.hpp"
#include "kelo/json/RecordCoding.hpp"
#include "kelo/models/RelayIdentity.hpp"
#include "kelo/platform/URLQuery.hpp"
#include "kelo/relay/RelayClient.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace kelo {
namespace {

namespace asio = boost::asio;
using test::errorIn;
using test::FakeRelay;
using test::FakeResponse;
using test::RecordedRequest;

const std::string sessionJSON =
    R"({"accessToken":"fresh-token","expiresAt":"2027-01-01T00:00:00Z","employee":{"id":"m1","name":"Ada","email":"ada@example.com","availability":"online","capabilities":[]},"workspace":{"id":"w1","name":"Acme"}})";

boost::urls::url urlOf(const std::string& text) { return boost::urls::url(boost::urls::parse_uri(text).value()); }

/// The first decoded value of the query item `name` of a request target.
std::optional<std::string> queryItem(const std::string& target, std::string_view name) {
    const auto reference = boost::urls::parse_relative_ref(target);
    if (!reference) return std::nullopt;
    for (auto& item : kelo::platform::queryItems(*reference)) {
        if (item.name == name) return std::move(item.value);
    }
    return std::nullopt;
}

std::vector<RecordedRequest> requestsTo(const FakeRelay& relay, const std::string& path) {
    std::vector<RecordedRequest> found;
    for (auto& request : relay.requests()) {
        if (request.path() == path) found.push_back(std::move(request));
    }
    return found;
}

/// Holds the relay's answer until the test opens it (at the latest when the test ends).
class Gate {
public:
    ~Gate() { open(); }
    void open() {
        std::call_once(once_, [this] { promise_.set_value(); });
    }
    void wait() const { (void)opened_.wait_for(std::chrono::seconds(10)); }

private:
    std::once_flag once_;
    std::promise<void> promise_;
    std::shared_future<void> opened_ = promise_.get_future().share();
};

/// The relay's sign-in page: redirects to `location`, with each "{state}" replaced by the request's
/// state, after the gate (when given) opened.
FakeRelay::Handler signInPage(std::string location, std::shared_ptr<Gate> gate = nullptr) {
    return [location = std::move(location), gate](const RecordedRequest& request) {
        if (gate) gate->wait();
        std::string target = location;
        const std::string state = boost::urls::encode(queryItem(request.target, "state").value_or(""),
                                                      boost::urls::unreserved_chars);
        for (auto at = target.find("{state}"); at != std::string::npos; at = target.find("{state}", at)) {
            target.replace(at, 7, state);
        }
        FakeResponse response;
        response.status = 302;
        response.headers = {{"Location", target}};
        return response;
    };
}

class NativeAuthServiceTest : public ::testing::Test {
protected:
    static std::string serviceName() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string("app.kelo.tests.") + info->test_suite_name() + "." + info->name();
    }

    void SetUp() override {
        relay.handle("GET", "/auth/start", signInPage("kelo://auth/callback?state={state}&code=code-1"));
        relay.respond("POST", "/auth/exchange", FakeResponse::json(sessionJSON));
    }

    void TearDown() override { vault->deleteSession(address()); }

    [[nodiscard]] boost::urls::url address(const std::string& suffix = "") const {
        return urlOf(relay.baseURL() + suffix);
    }

    std::shared_ptr<RelayClient> clientWithToken(std::optional<std::string> token) {
        return RelayClient::make(io.get_executor(), address(), std::move(token));
    }

    asio::io_context io;
    FakeRelay relay;
    std::shared_ptr<SecretVault> vault = std::make_shared<SecretVault>(serviceName());
    std::shared_ptr<test::RedirectFollowingSheet> sheets = test::RedirectFollowingSheet::make(io.get_executor());
    std::shared_ptr<NativeAuthService> service = NativeAuthService::make(io.get_executor(), vault, sheets);
    const RelaySession expected = json::decode<RelaySession>(sessionJSON);
};

// A sign-in shows the relay's page with an S256 challenge of the verifier it later exchanges,
// takes the code from the callback, and saves the session under the address, which restores
// with or without a trailing "/", whichever spelling signed in.
TEST_F(NativeAuthServiceTest, SignInSavesTheSessionAndRestoresIt) {
    EXPECT_EQ(service->restore(address()), std::nullopt);
    const std::vector<std::string> spellings = {"", "/"};
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        SCOPED_TRACE("signed in as \"" + relay.baseURL() + spellings[i] + "\"");
        const RelaySession session = test::runToEnd(io, service->login(address(spellings[i])));
        EXPECT_EQ(session, expected);
        EXPECT_EQ(service->restore(address()), expected);
        EXPECT_EQ(service->restore(address("/")), expected);
        EXPECT_EQ(vault->read("relay-session:" + relay.baseURL()), json::encode(expected));

        const auto start = requestsTo(relay, "/auth/start");
        const auto exchange = requestsTo(relay, "/auth/exchange");
        ASSERT_EQ(start.size(), i + 1);
        ASSERT_EQ(exchange.size(), i + 1);
        EXPECT_EQ(sheets->pages().at(i), relay.baseURL() + start[i].target);
        EXPECT_EQ(queryItem(start[i].target, "code_challenge_method"), "S256");
        const JSONValue body = JSONValue::parse(exchange[i].body);
        const std::string verifier = *body.object()->find("codeVerifier")->second.string();
        EXPECT_EQ(*body.object()->find("code")->second.string(), "code-1");
        EXPECT_EQ(queryItem(start[i].target, "code_challenge"), (OAuthPKCE{verifier, ""}.challenge()));
        EXPECT_EQ(queryItem(start[i].target, "state").value_or("").size(), 43U);
        EXPECT_FALSE(exchange[i].header("Authorization"));

        test::runToEnd(io, service->logout(address(spellings[i]), nullptr));
        EXPECT_EQ(service->restore(address()), std::nullopt);
    }
    // Each attempt has PKCE values of its own.
    const auto start = requestsTo(relay, "/auth/start");
    EXPECT_NE(queryItem(start[0].target, "state"), queryItem(start[1].target, "state"));
    EXPECT_NE(queryItem(start[0].target, "code_challenge"), queryItem(start[1].target, "code_challenge"));
}

// A sign-in saved again for the same address replaces the earlier session.
TEST_F(NativeAuthServiceTest, SignInReplacesTheSavedSession) {
    RelaySession older = expected;
    older.accessToken = "older-token";
    vault->saveSession(older, address());
    EXPECT_EQ(test::runToEnd(io, service->login(address())), expected);
    EXPECT_EQ(service->restore(address()), expected);
}

// An address outside the relay policy is refused before any sheet is shown or request sent.
TEST_F(NativeAuthServiceTest, RefusedAddressShowsNoSheet) {
    for (const char* refused : {"http://relay.example.com", "ftp://127.0.0.1/", "https://user@relay.example.com",
                                "https://relay.example.com/?team=1"}) {
        SCOPED_TRACE(refused);
        const auto failure = test::errorOf<RelayError>([&] { (void)test::runToEnd(io, service->login(urlOf(refused))); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->errorCase(), RelayError::Case::invalidURL);
    }
    EXPECT_TRUE(sheets->pages().empty());
    EXPECT_TRUE(relay.requests().empty());
}

struct CallbackCase {
    const char* name;
    const char* location;  // where the relay's page sends the browser; "{state}" is the request's
    std::optional<NativeAuthError::Case> error;
};

// What the callback says decides the sign-in: a multi-step redirect still ends at the callback;
// the Slack callback, another state, an error item or no code end it before any exchange.
TEST_F(NativeAuthServiceTest, CallbackDecides) {
    relay.handle("GET", "/auth/continue", signInPage("kelo://auth/callback?code=code-1&state={state}"));
    const std::vector<CallbackCase> cases = {
        {"via another page", "/auth/continue?state={state}", std::nullopt},
        {"slack callback", "kelo://slack/callback?state={state}&code=code-1", NativeAuthError::Case::invalidCallback},
        {"other path", "kelo://auth/callback/extra?state={state}&code=code-1", NativeAuthError::Case::invalidCallback},
        {"other state", "kelo://auth/callback?state=forged&code=code-1", NativeAuthError::Case::stateMismatch},
        {"repeated state", "kelo://auth/callback?state={state}&state={state}&code=c", NativeAuthError::Case::stateMismatch},
        {"refused by the user", "kelo://auth/callback?state={state}&error=access_denied", NativeAuthError::Case::cancelled},
        {"empty code", "kelo://auth/callback?state={state}&code=", NativeAuthError::Case::invalidCallback},
    };
    std::size_t exchanges = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        relay.handle("GET", "/auth/start", signInPage(item.location));
        std::exception_ptr failure;
        try {
            EXPECT_EQ(test::runToEnd(io, service->login(address())), expected);
        } catch (...) {
            failure = std::current_exception();
        }
        if (item.error) {
            EXPECT_EQ(errorIn<NativeAuthError>(failure), NativeAuthError(*item.error));
            EXPECT_EQ(service->restore(address()), std::nullopt);
        } else {
            EXPECT_FALSE(failure);
            ++exchanges;
            vault->deleteSession(address());
        }
        EXPECT_EQ(requestsTo(relay, "/auth/exchange").size(), exchanges);
    }
}

// A relay that refuses the code, or answers the exchange with something that is no session,
// ends the sign-in with the relay error and saves nothing.
TEST_F(NativeAuthServiceTest, RefusedExchangeSavesNothing) {
    relay.enqueue("POST", "/auth/exchange", FakeResponse::json(R"({"error":{"message":"Code expired"}})", 400));
    relay.enqueue("POST", "/auth/exchange", FakeResponse::json(R"({"accessToken":"t"})"));
    const auto refused = test::errorOf<RelayError>([&] { (void)test::runToEnd(io, service->login(address())); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, RelayError::server(400, "Code expired"));
    const auto unreadable = test::errorOf<RelayError>([&] { (void)test::runToEnd(io, service->login(address())); });
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->errorCase(), RelayError::Case::invalidResponse);
    EXPECT_EQ(service->restore(address()), std::nullopt);
}

// While the first sign-in's sheet is open a second one fails with alreadyActive before showing
// anything; the first goes on and signs in.
TEST_F(NativeAuthServiceTest, SecondSignInWhileTheSheetIsOpen) {
    const auto gate = std::make_shared<Gate>();
    relay.handle("GET", "/auth/start", signInPage("kelo://auth/callback?state={state}&code=code-1", gate));
    test::runBody(io, [&]() -> asio::awaitable<void> {
        auto first = test::launch(io.get_executor(), service->login(address()));
        auto arrived = test::eventually([this] { return relay.requests().size() == 1; });
        EXPECT_TRUE(co_await std::move(arrived));

        std::exception_ptr refused;
        try {
            auto second = service->login(address());
            (void)co_await std::move(second);
        } catch (...) {
            refused = std::current_exception();
        }
        EXPECT_EQ(errorIn<NativeAuthError>(refused), NativeAuthError::alreadyActive());
        EXPECT_EQ(sheets->pages().size(), 1U);

        gate->open();
        auto done = test::eventually([first] { return first->done(); });
        EXPECT_TRUE(co_await std::move(done));
        EXPECT_EQ(first->value(), expected);
    });
    EXPECT_EQ(service->restore(address()), expected);
}

// cancel() closes the open sheet: the sign-in fails with cancelled and nothing is exchanged.
TEST_F(NativeAuthServiceTest, CancelEndsTheSignIn) {
    const auto gate = std::make_shared<Gate>();
    relay.handle("GET", "/auth/start", signInPage("kelo://auth/callback?state={state}&code=code-1", gate));
    test::runBody(io, [&]() -> asio::awaitable<void> {
        auto signIn = test::launch(io.get_executor(), service->login(address()));
        auto arrived = test::eventually([this] { return relay.requests().size() == 1; });
        EXPECT_TRUE(co_await std::move(arrived));
        service->cancel();
        auto done = test::eventually([signIn] { return signIn->done(); });
        EXPECT_TRUE(co_await std::move(done));
        EXPECT_EQ(errorIn<NativeAuthError>(signIn->error()), NativeAuthError::cancelled());
        gate->open();
    });
    EXPECT_TRUE(requestsTo(relay, "/auth/exchange").empty());
    EXPECT_EQ(service->restore(address()), std::nullopt);
}

// Without a client, sign-out deletes the saved session and sends nothing.
TEST_F(NativeAuthServiceTest, SignOutWithoutClient) {
    vault->saveSession(expected, address());
    test::runToEnd(io, service->logout(address("/"), nullptr));
    EXPECT_EQ(service->restore(address()), std::nullopt);
    EXPECT_TRUE(relay.requests().empty());
}

// With a client, and even with nothing saved, sign-out posts {} to "auth/logout" with the
// client's token, and the confirmed sign-out clears that token.
TEST_F(NativeAuthServiceTest, SignOutWithClient) {
    relay.respond("POST", "/auth/logout", FakeResponse::json(R"({"ok":true})"));
    const auto client = clientWithToken("tok");
    test::runToEnd(io, service->logout(address(), client));
    const auto logout = requestsTo(relay, "/auth/logout");
    ASSERT_EQ(logout.size(), 1U);
    EXPECT_EQ(logout[0].method, "POST");
    EXPECT_EQ(logout[0].body, "{}");
    EXPECT_EQ(logout[0].header("Authorization"), "Bearer tok");

    const auto afterwards = test::errorOf<RelayError>([&] { (void)test::runToEnd(io, client->me()); });
    ASSERT_TRUE(afterwards);
    EXPECT_EQ(afterwards->errorCase(), RelayError::Case::signedOut);
    EXPECT_EQ(relay.requests().size(), 1U);
}

// A relay that refuses the sign-out: the error is reported after the saved session was deleted,
// and the client keeps its token (its next request still carries it).
TEST_F(NativeAuthServiceTest, RefusedSignOutAfterTheItemWasDeleted) {
    vault->saveSession(expected, address());
    relay.respond("POST", "/auth/logout", FakeResponse::json(R"({"error":{"message":"Try later"}})", 503));
    relay.respond("GET", "/v1/me", FakeResponse::json(R"({"error":{"message":"no"}})", 500));
    const auto client = clientWithToken("tok");

    const auto refused = test::errorOf<RelayError>([&] { test::runToEnd(io, service->logout(address(), client)); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, RelayError::server(503, "Try later"));
    EXPECT_EQ(service->restore(address()), std::nullopt);

    (void)test::errorOf<RelayError>([&] { (void)test::runToEnd(io, client->me()); });
    const auto me = requestsTo(relay, "/v1/me");
    ASSERT_EQ(me.size(), 1U);
    EXPECT_EQ(me[0].header("Authorization"), "Bearer tok");
}

// A client without a token fails the sign-out with signedOut, after the saved session was
// deleted and without a request.
TEST_F(NativeAuthServiceTest, SignOutOfClientWithoutToken) {
    vault->saveSession(expected, address());
    const auto failure =
        test::errorOf<RelayError>([&] { test::runToEnd(io, service->logout(address(), clientWithToken(std::nullopt))); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->errorCase(), RelayError::Case::signedOut);
    EXPECT_EQ(service->restore(address()), std::nullopt);
    EXPECT_TRUE(relay.requests().empty());
}

// A saved item that is no session makes restore fail instead of giving nothing.
TEST_F(NativeAuthServiceTest, UnreadableSavedSession) {
    vault->save("{}", "relay-session:" + relay.baseURL());
    EXPECT_THROW((void)service->restore(address()), JSONReadError);
}

// The service on a strand of a four-thread pool: two sign-ins at once (one refused with
// alreadyActive while the other's sheet is open), restore, a sign-out through a client.
class NativeAuthServiceThreaded : public NativeAuthServiceTest {};

TEST_F(NativeAuthServiceThreaded, SignInAndOutOnAStrand) {
    asio::io_context pool;
    auto work = asio::make_work_guard(pool);
    const auto mainActor = asio::make_strand(pool);
    const auto browser = test::RedirectFollowingSheet::make(pool.get_executor());
    const auto threaded = NativeAuthService::make(mainActor, vault, browser);
    const auto gate = std::make_shared<Gate>();
    relay.handle("GET", "/auth/start", signInPage("kelo://auth/callback?state={state}&code=code-1", gate));
    relay.respond("POST", "/auth/logout", FakeResponse::json("{}"));
    {
        test::ThreadPoolRun threads(pool, 4);
        auto a = test::launch(pool.get_executor(), threaded->login(address()));
        auto b = test::launch(pool.get_executor(), threaded->login(address("/")));
        ASSERT_TRUE(test::waitUntil([a, b] { return a->done() || b->done(); }));
        const auto refused = a->done() ? a : b;
        const auto signingIn = a->done() ? b : a;
        EXPECT_EQ(errorIn<NativeAuthError>(refused->error()), NativeAuthError::alreadyActive());
        gate->open();
        ASSERT_TRUE(test::waitUntil([signingIn] { return signingIn->done(); }));
        EXPECT_EQ(signingIn->value(), expected);
        EXPECT_EQ(threaded->restore(address()), expected);

        const auto client = RelayClient::make(pool.get_executor(), address(), "fresh-token");
        auto signedOut = test::launch(pool.get_executor(), threaded->logout(address(), client));
        ASSERT_TRUE(test::waitUntil([signedOut] { return signedOut->done(); }));
        EXPECT_FALSE(signedOut->error());
        EXPECT_EQ(threaded->restore(address()), std::nullopt);
        work.reset();
    }
    EXPECT_EQ(requestsTo(relay, "/auth/logout").size(), 1U);
}

}  // namespace
}  // namespace kelo
